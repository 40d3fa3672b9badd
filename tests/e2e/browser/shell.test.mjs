import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, screenshotPath, startLoopbackServer, useBrowserSuite } from './support.mjs';

let harness;
let browser;

useBrowserSuite({ ready: (started) => ({ harness, browser } = started) });

test('the page shows the brand and the running version', async () => {
  const { page, context, pageErrors } = await openPage(browser, harness.url);
  try {
    assert.equal(await page.title(), 'Kestrova助手');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    await page.getByText('Kestrova助手', { exact: true }).first().waitFor();
    await page.getByText('v0.1.2', { exact: true }).first().waitFor();
    await page.screenshot({ path: screenshotPath('browser-main.png') });
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});

test('the page policy refuses inline scripts and foreign origins', async () => {
  const foreign = await startLoopbackServer((_req, res) => {
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    res.end('reached');
  });
  const { page, context } = await openPage(browser, harness.url);
  try {
    await page.getByText('Kestrova助手', { exact: true }).first().waitFor();
    const outcome = await page.evaluate(async (foreignUrl) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));

      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(script);

      let fetchOutcome;
      try {
        const response = await fetch(foreignUrl);
        fetchOutcome = `fetched ${await response.text()}`;
      } catch (err) {
        fetchOutcome = `refused ${err.name}`;
      }
      // Violation events are dispatched asynchronously; give them a moment.
      await new Promise((resolve) => setTimeout(resolve, 200));
      return { inlineRan: window.__inlineRan === true, fetchOutcome, violations };
    }, `${foreign.url}/probe`);

    assert.equal(outcome.inlineRan, false, 'an inline script ran');
    assert.equal(outcome.fetchOutcome, 'refused TypeError');
    assert.ok(outcome.violations.some((d) => d.startsWith('script-src')), `violations: ${outcome.violations}`);
    assert.ok(outcome.violations.includes('connect-src'), `violations: ${outcome.violations}`);
    assert.equal(foreign.requests.length, 0, 'the foreign server was reached');
  } finally {
    await context.close();
    await foreign.close();
  }
});
