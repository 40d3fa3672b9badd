// The bare web view's page for bench/window_startup_bench: the main screen exactly as the page
// draws it for a given snapshot, rendered once by React on the server, with the built
// stylesheet and no script, padded to the bytes of the page the program loads.
//   node bench/window_static_page.mjs <snapshot.json> <built dist folder> <output folder> [--countdown]
// Writes <output folder>/index.html and the stylesheet beside it. With --countdown the draw status
// card counts down once a second, as the page's own countdown does, and nothing else moves.
import { copyFileSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [snapshotFile, distDir, outDir, mode] = process.argv.slice(2);
if (!snapshotFile || !distDir || !outDir) {
  console.error('usage: window_static_page.mjs <snapshot.json> <dist> <out>');
  process.exit(2);
}

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../frontend');
// React from the page's own dependencies, so the server render and the views share one copy.
const require = createRequire(path.join(frontend, 'package.json'));
const React = await import(pathToFileURL(require.resolve('react')).href);
const { renderToString } = await import(pathToFileURL(require.resolve('react-dom/server')).href);
const { createServer } = await import(pathToFileURL(require.resolve('vite')).href);

const vite = await createServer({
  root: frontend,
  configFile: path.join(frontend, 'vite.config.ts'),
  server: { middlewareMode: true, hmr: false, watch: null },
  appType: 'custom',
  logLevel: 'error',
});
let markup;
try {
  const { sessionStore } = await vite.ssrLoadModule('/src/store/sessionStore.ts');
  const { AppShell } = await vite.ssrLoadModule('/src/app/AppShell.tsx');
  const snapshot = JSON.parse(readFileSync(snapshotFile, 'utf8'));
  // The store as the page's start-up leaves it; the views read it when they are first drawn.
  sessionStore.setState({ snapshot });
  markup = renderToString(React.createElement(AppShell));
  // The status card before the first poll shows "—"; the countdown writes its time there.
  if (mode === '--countdown') {
    const marked = markup.replace(/(开奖状态<\/div><div class="[^"]*">)—/, '$1<span id="countdown">—</span>');
    if (marked === markup) throw new Error('no draw status card in the rendered page');
    markup = marked;
  }
} finally {
  await vite.close();
}

const assets = path.join(distDir, 'assets');
const files = readdirSync(assets);
const css = files.find((f) => f.endsWith('.css'));
if (!css) throw new Error(`no stylesheet in ${assets}`);
const pageBytes =
  statSync(path.join(distDir, 'index.html')).size + files.reduce((n, f) => n + statSync(path.join(assets, f)).size, 0);

mkdirSync(outDir, { recursive: true });
copyFileSync(path.join(assets, css), path.join(outDir, css));
let html =
  '<!doctype html>\n<html lang="zh-CN">\n<head>\n<meta charset="UTF-8" />\n' +
  '<meta name="viewport" content="width=device-width, initial-scale=1.0" />\n<title>Kestrova助手</title>\n' +
  `<link rel="stylesheet" href="${css}">\n</head>\n<body>\n<div id="root">${markup}</div>\n`;
// The same number of bytes to read as the program's page (HTML, module and stylesheet), the
// module's share as a comment the parser skips.
const have = Buffer.byteLength(html, 'utf8') + statSync(path.join(assets, css)).size + '</body>\n</html>\n'.length;
const pad = Math.max(0, pageBytes - have - '<!--  -->'.length);
const countdown =
  mode === '--countdown'
    ? '<script>const c=document.getElementById("countdown");const two=(n)=>String(n).padStart(2,"0");' +
      'setInterval(()=>{const s=86399-Math.floor(Date.now()/1000)%86400;' +
      'c.textContent="距开奖 "+[Math.floor(s/3600),Math.floor(s%3600/60),s%60].map(two).join(":")},1000)</script>\n'
    : '';
html += `<!-- ${'x'.repeat(pad)} -->` + countdown + '</body>\n</html>\n';
writeFileSync(path.join(outDir, 'index.html'), html);
console.log(path.join(outDir, 'index.html'));
