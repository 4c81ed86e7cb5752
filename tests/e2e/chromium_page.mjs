// Opens a local page in headless Chromium over the DevTools protocol (--remote-debugging-pipe,
// no npm package needed) and prints what a test needs to judge it, as one JSON object:
//   node chromium_page.mjs <chromium> <page.html> <output prefix> <width> [width …]
// It records every console message, page error and request, takes a full-page screenshot
// <prefix>_<width>.png at each width with that width's layout facts, reads the charts and
// pictures from the DOM and prints the page to <prefix>.pdf (A4). Exit 0 with the facts, 1 on
// failure (message on stderr).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [chromium, page, prefix, ...widthArgs] = process.argv.slice(2);
if (!chromium || !page || !prefix || widthArgs.length === 0) {
  console.error('usage: node chromium_page.mjs <chromium> <page.html> <output prefix> <width> [width …]');
  process.exit(2);
}
const widths = widthArgs.map(Number);
const pageUrl = pathToFileURL(path.resolve(page)).href;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-chromium-'));

const browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--disable-extensions', '--mute-audio', '--hide-scrollbars',
  `--user-data-dir=${profile}`, '--remote-debugging-pipe', 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
let browserLog = '';
browser.stderr.on('data', (d) => { browserLog = (browserLog + d).slice(-4000); });

const deadline = setTimeout(() => fail('no answer from Chromium within 90 s'), 90_000);
function fail(message) {
  console.error(`${message}\n--- Chromium said:\n${browserLog}`);
  browser.kill('SIGKILL');
  fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  process.exit(1);
}
browser.on('error', (e) => fail(`cannot start ${chromium}: ${e.message}`));
const browserEnded = new Promise((resolve) => browser.on('exit', resolve));
// Waits for the browser to end, at most `ms` milliseconds.
function browserExit(ms) {
  return Promise.race([browserEnded, new Promise((resolve) => setTimeout(resolve, ms))]);
}

// The pipe protocol: JSON messages, each ended by a NUL byte; fd 3 carries commands to
// Chromium, fd 4 its answers and events.
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];
let nextId = 1;
const pending = new Map();
const listeners = [];
let buffered = Buffer.alloc(0);
fromBrowser.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
    const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
    buffered = buffered.subarray(end + 1);
    if (message.id !== undefined && pending.has(message.id)) {
      const { resolve, reject, method } = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) reject(new Error(`${method}: ${message.error.message}`));
      else resolve(message.result);
    } else if (message.method) {
      for (const listener of listeners) listener(message);
    }
  }
});

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject, method });
    toBrowser.write(JSON.stringify(message) + '\0');
  });
}

const facts = { console: [], requests: [], widths: [], pdf: `${prefix}.pdf` };

try {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const call = (method, params) => send(method, params, sessionId);

  let loaded;
  const loadedOnce = new Promise((resolve) => { loaded = resolve; });
  listeners.push((m) => {
    if (m.sessionId !== sessionId) return;
    const p = m.params;
    if (m.method === 'Page.loadEventFired') loaded();
    else if (m.method === 'Network.requestWillBeSent')
      facts.requests.push(p.request.url.slice(0, p.request.url.startsWith('data:') ? 30 : 200));
    else if (m.method === 'Runtime.consoleAPICalled')
      facts.console.push(`console.${p.type}: ${p.args.map((a) => a.value ?? a.description ?? '').join(' ')}`);
    else if (m.method === 'Runtime.exceptionThrown')
      facts.console.push(`exception: ${p.exceptionDetails.text} ${p.exceptionDetails.exception?.description ?? ''}`);
    else if (m.method === 'Log.entryAdded')
      facts.console.push(`${p.entry.source}.${p.entry.level}: ${p.entry.text}`);
  });
  await call('Network.enable');
  await call('Runtime.enable');
  await call('Log.enable');
  await call('Page.enable');
  await call('Page.navigate', { url: pageUrl });
  await loadedOnce;

  const evaluate = async (expression) => {
    const r = await call('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`evaluate: ${r.exceptionDetails.text}`);
    return r.result.value;
  };
  // Every picture decoded, so screenshots and facts see the finished page.
  await evaluate('Promise.all([...document.images].map((i) => i.decode().catch(() => null))).then(() => true)');

  for (const width of widths) {
    await call('Emulation.setDeviceMetricsOverride', { width, height: 900, deviceScaleFactor: 1, mobile: false });
    const layout = await evaluate(`(() => {
      const e = document.documentElement;
      return { scrollWidth: e.scrollWidth, clientWidth: e.clientWidth, height: e.scrollHeight };
    })()`);
    await call('Emulation.setDeviceMetricsOverride',
      { width, height: Math.min(layout.height, 16000), deviceScaleFactor: 1, mobile: false });
    const shot = await call('Page.captureScreenshot', { format: 'png' });
    const file = `${prefix}_${width}.png`;
    fs.writeFileSync(file, Buffer.from(shot.data, 'base64'));
    facts.widths.push({ width, ...layout, screenshot: file });
  }
  await call('Emulation.clearDeviceMetricsOverride');

  Object.assign(facts, await evaluate(`(() => ({
    title: document.title,
    heading: document.querySelector('h1')?.textContent ?? null,
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? null,
    scripts: document.scripts.length,
    warnings: [...document.querySelectorAll('.warnings li')].map((li) => li.textContent),
    charts: [...document.querySelectorAll('svg.chart')].map((svg) => ({
      class: svg.getAttribute('class'),
      series: [...svg.querySelectorAll('polyline.series')].map((l) => l.getAttribute('class')),
      width: svg.getBoundingClientRect().width,
    })),
    images: [...document.images].map((i) => ({
      src: i.getAttribute('src').slice(0, 30), alt: i.alt, complete: i.complete, naturalWidth: i.naturalWidth,
      shownWidth: i.getBoundingClientRect().width,
    })),
    tableRows: document.querySelectorAll('.figures tr').length,
    resolveSteps: document.querySelectorAll('.resolve li').length,
  }))()`));

  const pdf = await call('Page.printToPDF', { preferCSSPageSize: true, printBackground: false });
  fs.writeFileSync(facts.pdf, Buffer.from(pdf.data, 'base64'));
  // Late console messages (a blocked resource reports after load) get a moment to arrive.
  await new Promise((resolve) => setTimeout(resolve, 300));
  // The page itself is the one file the browser may read.
  facts.requests = facts.requests.filter((url) => url !== pageUrl);

  await send('Browser.close').catch(() => {});
  await browserExit(10_000);
} catch (e) {
  fail(e.message);
}
clearTimeout(deadline);
// Chromium's helper processes may still be writing the profile for a moment after the
// browser answered Browser.close: the folder is removed once the browser has ended.
if (browser.exitCode === null && browser.signalCode === null) {
  browser.kill('SIGKILL');
  await browserExit(10_000);
}
fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
console.log(JSON.stringify(facts));
process.exit(0);
