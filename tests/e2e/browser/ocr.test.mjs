import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import {
  cell,
  launchBrowser,
  openSession,
  recordCommands,
  startHarness,
  startLoopbackServer,
  waitText,
} from './support.mjs';

/** A small valid PNG, so the core can take it for an image. */
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(2, 0);
  header.writeUInt32BE(2, 4);
  header[8] = 8;
  header[9] = 2;
  const pixels = Buffer.from([0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const PNG = tinyPng();

async function useProxyEngine(harness, baseUrl) {
  const saved = await harness.call('cmd_update_settings', {
    partial: { ocrEngine: 'local', gptProxyBaseUrl: baseUrl, cloudApiKeyGptProxy: 'sk-proxy-test' },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
}

/** Drops a file on the zone the way a window drag would. */
async function dropFile(page, name, type, size) {
  await page.getByTestId('ocr-dropzone').evaluate(
    (zone, file) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(file.size)], file.name, { type: file.type }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    },
    { name, type, size },
  );
}

describe('recognised screenshots through the proxy engine', () => {
  let harness;
  let browser;
  let proxy;
  let page;
  let log;
  // What the engine answers next.
  let answer = '03 50\n17 80';

  before(async () => {
    proxy = await startLoopbackServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: answer } }] }));
    });
    // Recognition must reach the loopback proxy, so the offline transport is off here.
    harness = await startHarness({ env: { KESTROVA_CLOUD_HTTP_OFFLINE: '0' } });
    await useProxyEngine(harness, `${proxy.url}/v1`);
    browser = await launchBrowser();
    ({ page } = await openSession(browser, harness.url));
    log = recordCommands(page);
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
    await proxy?.close();
  });

  test('a chosen screenshot is previewed, corrected and written once', async () => {
    await page.getByTestId('ocr-file-input').setInputFiles({ name: 'slip.png', mimeType: 'image/png', buffer: PNG });
    const preview = page.getByRole('dialog', { name: 'OCR 预览' });
    await waitText(preview, 'OCR 预览（识别 2 条）');
    assert.equal(proxy.requests.at(-1).url, '/v1/chat/completions');

    const sent = log.of('cmd_run_ocr').at(-1).payload;
    assert.equal(sent.imageMime, 'image/png');
    assert.equal(sent.imageBase64, PNG.toString('base64'));

    await preview.getByLabel('金额 17').fill('60');
    await preview.getByRole('button', { name: '确认写入' }).click();
    await preview.waitFor({ state: 'detached' });
    await waitText(cell(page, 17), '¥ 60.00');
    await waitText(cell(page, 3), '¥ 50.00');

    const apply = log.of('cmd_apply_ocr_result').at(-1).payload;
    assert.deepEqual(apply.items, [
      { number: 3, amount: '50.00' },
      { number: 17, amount: '60' },
    ]);

    // The same recognition cannot be written twice.
    const snapshot = (await harness.call('cmd_get_session_snapshot')).value;
    const replay = await harness.call('cmd_apply_ocr_result', { ...apply, baseRevision: snapshot.revision });
    assert.equal(replay.value.code, 'IDEMPOTENT_HIT', JSON.stringify(replay));
  });

  test('cancelling the preview writes nothing', async () => {
    const before = log.of('cmd_apply_ocr_result').length;
    await page.getByTestId('ocr-file-input').setInputFiles({ name: 'slip.png', mimeType: 'image/png', buffer: PNG });
    const preview = page.getByRole('dialog', { name: 'OCR 预览' });
    await preview.getByRole('button', { name: '取消' }).click();
    await preview.waitFor({ state: 'detached' });
    assert.equal(log.of('cmd_apply_ocr_result').length, before);
  });

  test('a closed preview leaves nothing of its screenshot in the page', async () => {
    // A 3.3 MB screenshot: a PNG signature, then bytes that do not compress.
    const screenshot = Buffer.alloc(3_300_000);
    for (let i = 8, x = 2463534242; i < screenshot.length; i++) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      screenshot[i] = x & 0xff;
    }
    PNG.copy(screenshot, 0, 0, 8);
    // A piece of its base64 that the data URL, the base64 and the command's payload all contain.
    const marker = screenshot.subarray(0, 60).toString('base64').slice(20);
    const preview = page.getByRole('dialog', { name: 'OCR 预览' });
    const cdp = await page.context().newCDPSession(page);
    // The live strings of the page's heap that hold the marker. Texts this large live outside
    // the heap's own figures, so they are looked for by content in a snapshot (taken after a
    // collection) rather than weighed.
    const stringsHoldingScreenshot = async () => {
      const chunks = [];
      const take = ({ chunk }) => chunks.push(chunk);
      cdp.on('HeapProfiler.addHeapSnapshotChunk', take);
      await cdp.send('HeapProfiler.collectGarbage');
      await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
      cdp.off('HeapProfiler.addHeapSnapshotChunk', take);
      return JSON.parse(chunks.join('')).strings.filter((text) => text.includes(marker)).length;
    };
    try {
      await cdp.send('HeapProfiler.enable');
      for (let round = 1; round <= 3; round++) {
        await page.getByTestId('ocr-file-input').setInputFiles({ name: 'slip.png', mimeType: 'image/png', buffer: screenshot });
        await waitText(preview, 'OCR 预览（识别 2 条）');
        await preview.getByRole('button', { name: '取消' }).click();
        await preview.waitFor({ state: 'detached' });
        assert.equal(await stringsHoldingScreenshot(), 0, `after round ${round}`);
        // The screenshot's base64, sent apart from the rest of the request, arrived whole.
        assert.equal(log.of('cmd_run_ocr').at(-1).payload.imageBase64, screenshot.toString('base64'));
      }
    } finally {
      await cdp.detach();
    }
  });

  test('lines that look like a bet and gave none are listed under the items, and only the items are written', async () => {
    answer = '03 50\n🐴 30元\n26号\n谢谢';
    try {
      await page.getByTestId('ocr-file-input').setInputFiles({ name: 'slip.png', mimeType: 'image/png', buffer: PNG });
      const preview = page.getByRole('dialog', { name: 'OCR 预览' });
      await waitText(preview, 'OCR 预览（识别 1 条）');
      const unread = preview.getByRole('region', { name: '未识别的行' });
      await waitText(unread, '未识别的行（2）');
      assert.deepEqual(await unread.getByRole('listitem').allInnerTexts(), ['🐴 30元', '26号']);
      const before = log.of('cmd_apply_ocr_result').length;
      await preview.getByRole('button', { name: '确认写入' }).click();
      await preview.waitFor({ state: 'detached' });
      assert.equal(log.of('cmd_apply_ocr_result').length, before + 1);
      assert.deepEqual(log.of('cmd_apply_ocr_result').at(-1).payload.items, [{ number: 3, amount: '50.00' }]);
    } finally {
      answer = '03 50\n17 80';
    }
  });

  test('the drop zone refuses other types and images above 10 MiB before asking the core', async () => {
    const cases = [
      { name: 'a.gif', type: 'image/gif', size: 10, error: '仅支持 PNG / JPEG / WebP：image/gif' },
      { name: 'a.bin', type: '', size: 10, error: '仅支持 PNG / JPEG / WebP：未知类型' },
      { name: 'big.png', type: 'image/png', size: 10 * 1024 * 1024 + 1, error: '图片超过 10 MB，已忽略' },
    ];
    const zone = page.getByTestId('ocr-dropzone');
    for (const c of cases) {
      const before = log.of('cmd_run_ocr').length;
      await dropFile(page, c.name, c.type, c.size);
      await waitText(zone, c.error);
      assert.equal(log.of('cmd_run_ocr').length, before, c.name);
    }
    // Exactly the limit is still sent on.
    const before = log.of('cmd_run_ocr').length;
    await dropFile(page, 'edge.png', 'image/png', 10 * 1024 * 1024);
    await page.waitForFunction(() => !document.body.innerText.includes('识别中…'), null, { timeout: 30_000 });
    assert.equal(log.of('cmd_run_ocr').length, before + 1);
    const dialog = page.getByRole('dialog', { name: 'OCR 预览' });
    if (await dialog.count()) await dialog.getByRole('button', { name: '取消' }).click();
  });
});

describe('recognition while the service is unreachable', () => {
  let harness;
  let browser;
  let page;
  let log;

  before(async () => {
    harness = await startHarness();
    await useProxyEngine(harness, 'http://127.0.0.1:9/v1');
    browser = await launchBrowser();
    ({ page } = await openSession(browser, harness.url));
    log = recordCommands(page);
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
  });

  const paste = (bytes, type) =>
    page.evaluate(
      ({ bytes, type }) => {
        const data = new DataTransfer();
        data.items.add(new File([new Uint8Array(bytes)], 'pasted', { type }));
        document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      },
      { bytes: [...bytes], type },
    );

  test('a pasted screenshot reports the engine as unavailable in the error box', async () => {
    const before = (await harness.call('cmd_get_session_snapshot')).value;
    await paste(PNG, 'image/png');
    await waitText(page.locator('main'), 'OCR 不可用（本地通道未配置或云端不可达）');
    await waitText(page.locator('main'), 'DB_ERROR');
    assert.equal(log.of('cmd_run_ocr').at(-1).payload.imageMime, 'image/png');
    assert.equal(await page.getByRole('dialog', { name: 'OCR 预览' }).count(), 0);
    // Nothing was written.
    const after = (await harness.call('cmd_get_session_snapshot')).value;
    assert.equal(after.revision, before.revision);
    assert.deepEqual(after.entries, before.entries);
  });

  test('a pasted GIF still goes to the core', async () => {
    await page.getByRole('button', { name: '清除' }).click();
    await page.getByText('OCR 不可用（本地通道未配置或云端不可达）').waitFor({ state: 'detached' });
    const before = log.of('cmd_run_ocr').length;
    await paste(Buffer.from('GIF89a'), 'image/gif');
    await waitText(page.locator('main'), 'OCR 不可用（本地通道未配置或云端不可达）');
    assert.equal(log.of('cmd_run_ocr').length, before + 1);
    assert.equal(log.of('cmd_run_ocr').at(-1).payload.imageMime, 'image/gif');
  });
});

describe('recognition with the default settings', () => {
  let harness;
  let browser;
  let page;

  before(async () => {
    // The network transport, but no proxy URL: the engine is not set up yet.
    harness = await startHarness({ env: { KESTROVA_CLOUD_HTTP_OFFLINE: '0' } });
    browser = await launchBrowser();
    ({ page } = await openSession(browser, harness.url));
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
  });

  test('the drop zone explains the missing engine in the page\'s own words', async () => {
    await page.getByTestId('ocr-file-input').setInputFiles({ name: 'slip.png', mimeType: 'image/png', buffer: PNG });
    const zone = page.getByTestId('ocr-dropzone');
    await waitText(zone, 'OCR 不可用（本地通道未配置或云端不可达）');
    assert.equal((await zone.innerText()).includes('OCR_LOCAL_UNCONFIGURED'), false);
    assert.equal(await page.getByRole('dialog', { name: 'OCR 预览' }).count(), 0);
  });
});

describe('a slow recognition', () => {
  let harness;
  let browser;
  let proxy;
  let page;
  let release;

  before(async () => {
    const held = new Promise((resolve) => {
      release = resolve;
    });
    proxy = await startLoopbackServer(async (_req, res) => {
      await held;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: '21 30' } }] }));
    });
    harness = await startHarness({ env: { KESTROVA_CLOUD_HTTP_OFFLINE: '0' } });
    await useProxyEngine(harness, proxy.url);
    browser = await launchBrowser();
    ({ page } = await openSession(browser, harness.url));
  });
  after(async () => {
    release?.();
    await browser?.close();
    await harness?.stop();
    await proxy?.close();
  });

  test('shows that it is working while bets go on', async () => {
    await page.getByTestId('ocr-file-input').setInputFiles({ name: 'slip.png', mimeType: 'image/png', buffer: PNG });
    const zone = page.getByTestId('ocr-dropzone');
    await waitText(zone, '识别中…');
    while (proxy.requests.length === 0) await new Promise((r) => setTimeout(r, 20));

    await cell(page, 9).click();
    await page.getByLabel('金额（Decimal 字符串）').fill('5');
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(cell(page, 9), '¥ 5.00');
    assert.equal((await zone.innerText()).includes('识别中…'), true);

    release();
    await waitText(page.getByRole('dialog', { name: 'OCR 预览' }), 'OCR 预览（识别 1 条）');
  });
});

describe("the window's clipboard read as the page shows it", () => {
  let harness;
  let browser;
  let page;
  let log;

  before(async () => {
    harness = await startHarness();
    browser = await launchBrowser();
    ({ page } = await openSession(browser, harness.url));
    log = recordCommands(page);
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
  });

  // The window's answer to the page's read, as its bridge script resolves it.
  const windowAnswers = (reply) =>
    page.evaluate((text) => {
      window.__kestrovaReadClipboard = async () => text;
    }, reply);

  for (const { what, reply, code, shown } of [
    {
      what: 'an image past the limit, which the window did not read whole',
      reply: '{"ok":true,"value":{"type":"image/png","size":10485762}}',
      code: 'IMAGE_TOO_LARGE',
      shown: '粘贴图片超过 10 MB，已忽略',
    },
    {
      what: 'an owner that did not answer',
      reply: `{"ok":false,"error":{"code":"CLIPBOARD_NO_ANSWER","message":"the clipboard's owner did not answer within 5 s"}}`,
      code: 'DB_ERROR',
      shown: '剪贴板读取失败：提供剪贴板内容的程序没有及时响应',
    },
    {
      what: 'an owner that refused the image',
      reply: `{"ok":false,"error":{"code":"CLIPBOARD_NOT_HANDED_OVER","message":"the clipboard's owner refused to hand over the image"}}`,
      code: 'DB_ERROR',
      shown: '剪贴板读取失败：提供剪贴板内容的程序没有交出图片',
    },
  ]) {
    test(`${what}: the error box says so in Chinese, and nothing goes to recognition`, async () => {
      const clear = page.getByRole('button', { name: '清除' });
      if (await clear.count()) await clear.click();
      await windowAnswers(reply);
      await page.getByRole('button', { name: '从剪贴板粘贴' }).click();
      await waitText(page.locator('main'), shown);
      await waitText(page.locator('main'), code);
      assert.doesNotMatch(await page.locator('main').innerText(), /owner|clipboard/);
      assert.equal(log.of('cmd_run_ocr').length, 0);
    });
  }
});
