// Ticking all 49 numbers and submitting once in the real page: 49 chained cmd_place_bet calls
// with the page redrawing after each, timed in the page from the click on "提交下注" to the
// frame after the last cell shows its new amount. Headless Chromium against the harness.
//   node bench/page_batch_bench.mjs            (KESTROVA_HARNESS picks the harness binary)
import { cell, launchBrowser, openSession, startHarness } from '../tests/e2e/browser/support.mjs';

const RUNS = Number(process.env.RUNS ?? 7);

const harness = await startHarness();
const browser = await launchBrowser();
const timings = [];
try {
  const { page } = await openSession(browser, harness.url);
  for (let run = 1; run <= RUNS; run++) {
    for (let n = 1; n <= 49; n++) await cell(page, n).click();
    await page.getByLabel('金额（Decimal 字符串）').fill('1');
    const expected = `¥ ${run}.00`;
    const ms = await page.evaluate(async (want) => {
      const submit = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '提交下注');
      const last = () => document.querySelector('[aria-label="号码 49"]')?.textContent ?? '';
      return await new Promise((resolve) => {
        const start = performance.now();
        const observer = new MutationObserver(() => {
          if (!last().includes(want)) return;
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - start));
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
        submit.click();
      });
    }, expected);
    timings.push(ms);
    console.log(`run ${run}: ${ms.toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  await harness.stop();
}
const sorted = [...timings].sort((a, b) => a - b);
console.log(`median of ${RUNS}: ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms (target: under 500 ms)`);
