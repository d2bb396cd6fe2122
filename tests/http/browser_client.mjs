// Drives headless Chromium over the DevTools pipe: serves the dashboard page from a loopback
// origin and from a foreign one, calls its `visit` in each, and prints what the page saw as one
// JSON line: {"allowed": ..., "foreign": ...}.
//   node browser_client.mjs <chromium> <daemon base url> <bearer token> <workspace> <page file> <scratch dir>
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const [chromium, base, token, workspace, pageFile, scratch] = process.argv.slice(2);
const foreignHost = 'dashboard.example';
const deadlineMs = 120000;

let browser;
function finish(code, message) {
  if (message) console.error(message);
  if (browser && browser.exitCode === null && browser.signalCode === null) {
    try {
      process.kill(-browser.pid, 'SIGKILL');  // the browser and its helpers share its group
    } catch {}
  }
  process.exit(code);
}
setTimeout(() => finish(1, 'timed out'), deadlineMs).unref();

// The page, and nothing else, from a server on a loopback port.
const page = readFileSync(pageFile);
const pages = createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/dashboard.html') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': page.length });
    res.end(page);
  } else {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
  }
});
await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
const pagePort = pages.address().port;

browser = spawn(chromium, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage', `--user-data-dir=${mkdtempSync(join(scratch, 'chromium-'))}`,
  // A name that is not loopback for the page's origin, reaching the same page server.
  `--host-resolver-rules=MAP ${foreignHost} 127.0.0.1`,
  '--remote-debugging-pipe', 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
let browserErr = '';
browser.stderr.on('data', (chunk) => { browserErr = (browserErr + chunk).slice(-4000); });
browser.on('error', (err) => finish(1, `cannot start ${chromium}: ${err.message}`));
browser.on('exit', (code, signal) => finish(1, `chromium ended (${code ?? signal}): ${browserErr}`));

// DevTools messages are JSON texts ended by a NUL byte: commands on fd 3, answers on fd 4.
let nextId = 1;
const waiting = new Map();
let inbox = '';
browser.stdio[4].on('data', (chunk) => {
  inbox += chunk.toString('utf8');
  let end;
  while ((end = inbox.indexOf('\0')) >= 0) {
    const message = JSON.parse(inbox.slice(0, end));
    inbox = inbox.slice(end + 1);
    const entry = message.id !== undefined && waiting.get(message.id);
    if (!entry) continue;
    waiting.delete(message.id);
    if (message.error) entry.reject(new Error(`${entry.method}: ${JSON.stringify(message.error)}`));
    else entry.resolve(message.result);
  }
});
function send(method, params = {}, sessionId) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  browser.stdio[3].write(JSON.stringify(message) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject, method }));
}

// Opens `url` in a new tab, waits for its `visit`, and returns what the call resolved to.
async function visitFrom(url, params) {
  const { targetId } = await send('Target.createTarget', { url });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const evaluate = async (expression) => {
    const reply = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (reply.exceptionDetails) throw new Error(JSON.stringify(reply.exceptionDetails));
    return reply.result.value;
  };
  for (;;) {
    const ready = await evaluate(`location.href === ${JSON.stringify(url)} && document.readyState === 'complete' &&
                                  typeof visit === 'function'`).catch(() => false);
    if (ready) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const seen = await evaluate(`visit(${JSON.stringify(params)})`);
  await send('Target.closeTarget', { targetId });
  if (!seen.ok) throw new Error(`page at ${url}: ${seen.error}`);
  return seen.result;
}

try {
  const allowed = await visitFrom(`http://127.0.0.1:${pagePort}/dashboard.html`, { base, token, workspace });
  const foreign = await visitFrom(`http://${foreignHost}:${pagePort}/dashboard.html`, { base, token, foreign: true });
  console.log(JSON.stringify({ allowed, foreign }));
  browser.removeAllListeners('exit');
  finish(0);
} catch (err) {
  finish(1, String(err && err.stack || err));
}
