// The bare web view's page for bench/window_startup_bench: the main screen exactly as the page
// draws it for a given snapshot, rendered once by React on the server, with the built
// stylesheet and no script, padded to the bytes of the page the program loads.
//   node bench/window_static_page.mjs <snapshot.json> <built dist folder> <output folder>
// Writes <output folder>/index.html and the stylesheet beside it.
import { copyFileSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [snapshotFile, distDir, outDir] = process.argv.slice(2);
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
html += `<!-- ${'x'.repeat(pad)} -->` + '</body>\n</html>\n';
writeFileSync(path.join(outDir, 'index.html'), html);
console.log(path.join(outDir, 'index.html'));
