// What the page adds to a batch submit, measured in one page of headless Chromium against the
// harness. Each round times, in page script:
//   bare: 49 chained cmd_place_bet fetches straight to the bridge endpoint, each on the
//         revision the previous reply gave, nothing drawn;
//   page: all 49 numbers ticked, then one press of "提交下注": from the press until the grid
//         shows the last number's new amount with nothing ticked (the same 49 calls, plus the
//         store, the grid and the batch bar). "next frame" adds the wait for the frame after it.
// The ticking happens before the clock starts. After the bare calls the page is behind the
// core, so a press of "撤销" (refused as stale, nothing undone) brings the stored state back.
//   node bench/page_batch_bench.mjs            (KESTROVA_HARNESS picks the harness binary; RUNS)
import { cell, launchBrowser, openSession, startHarness } from '../tests/e2e/browser/support.mjs';

const RUNS = Number(process.env.RUNS ?? 9);
const WARMUP = 1;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function bareChain(page) {
  return page.evaluate(async () => {
    const token = new URLSearchParams(location.search).get('token') ?? '';
    const call = async (command, payload) => {
      const response = await fetch('/ipc/' + command, {
        method: 'POST',
        headers: { 'X-Kestrova-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(payload),
      });
      return JSON.parse(await response.text());
    };
    const { sessionId, revision } = (await call('cmd_get_session_snapshot', {})).value;
    let base = revision;
    const start = performance.now();
    for (let number = 1; number <= 49; number++) {
      const envelope = await call('cmd_place_bet', { args: { sessionId, number, amount: '1', baseRevision: base } });
      if (!envelope.ok || !envelope.value.ok) throw new Error('bet refused: ' + JSON.stringify(envelope));
      base = envelope.value.newRevision;
    }
    return performance.now() - start;
  });
}

async function pageSubmit(page, want) {
  for (let n = 1; n <= 49; n++) {
    if ((await cell(page, n).getAttribute('aria-pressed')) !== 'true') await cell(page, n).click();
  }
  await page.getByText('已选 49', { exact: true }).waitFor();
  return page.evaluate(async (want) => {
    const submit = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '提交下注');
    const last = document.querySelector('[aria-label="号码 49"]');
    const done = () =>
      last.textContent.includes(want) && [...document.querySelectorAll('main span')].some((s) => s.textContent === '已选 0');
    return await new Promise((resolve) => {
      const start = performance.now();
      const observer = new MutationObserver(() => {
        if (!done()) return;
        observer.disconnect();
        const drawn = performance.now() - start;
        requestAnimationFrame(() => resolve({ drawn, frame: performance.now() - start }));
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      submit.click();
    });
  }, want);
}

async function catchUp(page) {
  await page.getByRole('button', { name: '撤销' }).click();
  const box = page.getByRole('status').filter({ has: page.getByRole('button', { name: '清除' }) });
  await box.getByText('STALE_REVISION', { exact: true }).waitFor();
  await box.getByRole('button', { name: '清除' }).click();
}

const harness = await startHarness();
const browser = await launchBrowser();
const bare = [];
const drawn = [];
const framed = [];
try {
  const { page } = await openSession(browser, harness.url);
  await page.getByLabel('金额（Decimal 字符串）').fill('1');
  let booked = 0;
  for (let round = 1 - WARMUP; round <= RUNS; round++) {
    booked += 1;
    const shown = await pageSubmit(page, `¥ ${booked}.00`);
    booked += 1;
    const direct = await bareChain(page);
    await catchUp(page);
    if (round < 1) continue;
    bare.push(direct);
    drawn.push(shown.drawn);
    framed.push(shown.frame);
    console.log(
      `round ${round}: bare ${direct.toFixed(1)} ms, page ${shown.drawn.toFixed(1)} ms (next frame ${shown.frame.toFixed(1)} ms)`,
    );
  }
} finally {
  await browser.close();
  await harness.stop();
}
const [b, d, f] = [median(bare), median(drawn), median(framed)];
console.log(`median of ${RUNS}: bare ${b.toFixed(1)} ms, page ${d.toFixed(1)} ms, page to next frame ${f.toFixed(1)} ms`);
// Each round's two figures share the machine's load of the moment; their ratio is steadier.
const perRound = median(drawn.map((t, i) => t / bare[i]));
console.log(`ratio page/bare: ${(d / b).toFixed(2)} (to next frame ${(f / b).toFixed(2)}; target: at most 1.3)`);
console.log(`median of the rounds' ratios: ${perRound.toFixed(2)}`);
