import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { cell, openSession, screenshotPath, useBrowserSuite, waitText } from './support.mjs';

// The window's own size: everything a person needs must be on screen at once, without scrolling.
const WIDTH = 1280;
const HEIGHT = 800;

/** Fails unless the page does not scroll and every locator's box lies inside the viewport. */
async function assertAllVisible(page, named) {
  const scroll = await page.evaluate(() => {
    const root = document.scrollingElement;
    return { height: root.scrollHeight, width: root.scrollWidth, viewHeight: innerHeight, viewWidth: innerWidth };
  });
  assert.ok(scroll.height <= scroll.viewHeight, `the page scrolls: ${scroll.height} px of content in ${scroll.viewHeight} px`);
  assert.ok(scroll.width <= scroll.viewWidth, `the page scrolls sideways: ${scroll.width} px in ${scroll.viewWidth} px`);
  for (const [name, locator] of Object.entries(named)) {
    const box = await locator.boundingBox();
    assert.ok(box, `${name} is not shown`);
    const inside = box.x >= 0 && box.y >= 0 && box.x + box.width <= WIDTH + 0.5 && box.y + box.height <= HEIGHT + 0.5;
    assert.ok(inside, `${name} lies outside the ${WIDTH}x${HEIGHT} window: ${JSON.stringify(box)}`);
  }
}

/** Every button of a dialog that is not inside its scrolling body is fully on screen. */
async function assertButtonsVisible(dialog, names) {
  const named = {};
  for (const name of names) named[`"${name}"`] = dialog.getByRole('button', { name, exact: true });
  await assertAllVisible(dialog.page(), named);
}

describe('at the window size of 1280x800', () => {
  let harness;
  let browser;
  let page;
  let home;

  useBrowserSuite({
    harness: () => {
      home = mkdtempSync(path.join(os.tmpdir(), 'kestrova-home-'));
      return {
        env: {
          HOME: home,
          KESTROVA_HARNESS_SAVE_DIALOG: path.join(home, 'UI-SMOKE-01.csv'),
          KESTROVA_HARNESS_OPEN_DIALOG: path.join(home, 'edited.csv'),
        },
      };
    },
    ready: async (started) => {
      ({ harness, browser } = started);
      ({ page } = await openSession(browser, harness.url));
    },
    cleanup: () => home && rmSync(home, { recursive: true, force: true }),
  });

  test('the main screen with the status line, a breach banner and an error shows every section', async () => {
    // Several numbers above the balance, so the banner lists them all.
    let session = (await harness.call('cmd_get_session_snapshot')).value;
    for (const number of [3, 9, 14, 22, 27, 31, 38, 45]) {
      const placed = await harness.call('cmd_place_bet', {
        args: { sessionId: session.sessionId, number, amount: '20000', baseRevision: session.revision },
      });
      assert.equal(placed.value.ok, true, JSON.stringify(placed));
      session = placed.value.snapshot;
    }
    // The page is now behind the core: its next change is refused as stale, which fills the
    // error box and puts the stored state (with the banner) on screen.
    await cell(page, 1).click();
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(page.getByRole('alert'), '部分号码赔付已超出账户余额，请立即调整。');
    await page.getByText('STALE_REVISION', { exact: true }).waitFor();

    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('dialog', { name: '设置' }).getByRole('button', { name: '导出 CSV' }).click();
    await page.getByTestId('transfer-status').getByText(/^导出成功/).waitFor();
    await page.getByRole('dialog', { name: '设置' }).getByRole('button', { name: '取消' }).click();

    await page.screenshot({ path: screenshotPath('browser-layout-main.png') });
    await assertAllVisible(page, {
      header: page.getByText('Kestrova助手', { exact: true }),
      toolbar: page.getByRole('button', { name: '风险分流预览' }),
      'status line': page.getByTestId('transfer-status'),
      banner: page.getByRole('alert'),
      'summary bar': page.getByText('开奖状态', { exact: true }),
      'batch bar': page.getByRole('button', { name: '重做' }),
      'error box': page.getByRole('button', { name: '清除' }),
      'first cell': cell(page, 1),
      'last cell': cell(page, 49),
      'side panel': page.getByTestId('ocr-dropzone'),
    });
  });

  test('the settings dialog keeps its footer on screen after saving, whichever engine it shows', async () => {
    await page.getByRole('button', { name: '设置', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '设置' });
    await dialog.getByLabel('OCR 引擎 ocrEngine').waitFor();
    for (const engine of ['cloud', 'local']) {
      await dialog.getByLabel('OCR 引擎 ocrEngine').selectOption(engine);
      if (engine === 'local') {
        await dialog.getByLabel('Base URL（必填）').fill('https://api.example.com/v1');
        await dialog.getByLabel(/^API Key/).fill('sk-layout');
      }
      await dialog.getByRole('button', { name: '保存' }).click();
      await waitText(dialog, '已保存');
      await page.screenshot({ path: screenshotPath(`browser-layout-settings-${engine}.png`) });
      await assertButtonsVisible(dialog, ['关闭', '取消', '保存']);
    }
    await dialog.getByRole('button', { name: '取消' }).click();
  });

  test('the risk split of 49 numbers keeps its buttons on screen', async () => {
    await page.getByRole('button', { name: '风险分流预览' }).click();
    const dialog = page.getByRole('dialog', { name: '风险分流预览' });
    await waitText(dialog, '若该号开出利润');
    await assertButtonsVisible(dialog, ['关闭', '确定']);
    await dialog.getByRole('button', { name: '确定' }).click();
  });

  test('the import preview of a file that changes every number keeps its buttons on screen', async () => {
    // The export of the first test, with a new stake on each of the 49 rows.
    const exported = readFileSync(path.join(home, 'UI-SMOKE-01.csv'), 'utf8');
    const edited = exported.replace(/^'(\d\d),[^,\r\n]*,/gm, (_row, n) => `'${n},${Number(n) + 1}.00,`);
    writeFileSync(path.join(home, 'edited.csv'), edited);
    await page.getByRole('button', { name: '设置', exact: true }).click();
    const settings = page.getByRole('dialog', { name: '设置' });
    await settings.getByRole('button', { name: '导入 CSV' }).click();
    const preview = page.getByRole('dialog', { name: 'CSV 导入预览' });
    await waitText(preview, '号码差异（49）');
    await page.screenshot({ path: screenshotPath('browser-layout-import.png') });
    await assertButtonsVisible(preview, ['取消', '确认导入']);
    await preview.getByRole('button', { name: '取消' }).click();
    await settings.getByRole('button', { name: '取消' }).click();
  });
});
