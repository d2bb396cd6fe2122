// Drives `tavrin serve --mcp` through the MCP Inspector's command line, one Inspector process
// (and so one server) per step: checks which server answers, lists the tools, runs a command
// and reads its output in a later call, reads a detached run later, and meets an error result.
// The Inspector's command line has no ping method.
// usage: node inspector_client.mjs <tavrin binary> <data dir> <workspace> <daemon|in-process>
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [bin, dataDir, workspace, mode] = process.argv.slice(2);
if (!bin || !dataDir || !workspace || !['daemon', 'in-process'].includes(mode)) {
  console.error('usage: inspector_client.mjs <tavrin binary> <data dir> <workspace> <daemon|in-process>');
  process.exit(2);
}
const inspector = join(dirname(fileURLToPath(import.meta.url)),
  'node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js');

// One Inspector run: its exit code and the JSON it printed.
function inspect(args) {
  const argv = [inspector, '--cli', '--format', 'json', '--cwd', workspace,
    bin, '--data-dir', dataDir, 'serve', '--mcp', ...args];
  return new Promise((resolve) => {
    execFile(process.execPath, argv, { env: { PATH: '/usr/bin:/bin', HOME: process.env.HOME, MCP_INSPECTOR_SECRET_STORE: 'memory' }, timeout: 120000 },
      (error, stdout, stderr) => {
        const json = [];
        for (const line of `${stdout}\n${stderr}`.split('\n')) {
          if (line.startsWith('{')) {
            try { json.push(JSON.parse(line)); } catch { /* a pretty-printed fragment */ }
          }
        }
        resolve({ code: error ? error.code : 0, json, stdout, stderr });
      });
  });
}

async function callTool(name, args) {
  const run = await inspect(['--method', 'tools/call', '--tool-name', name, '--tool-args-json', JSON.stringify(args)]);
  const answer = run.json.find((j) => j.result);
  assert.ok(answer, `${name}: no result\n${run.stdout}${run.stderr}`);
  return { ...answer.result, exitCode: run.code };
}
async function value(name, args) {
  const result = await callTool(name, args);
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
  assert.equal(result.exitCode, 0);
  return result.structuredContent;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

try {
  // Which server answered: the proxy in front of a daemon names itself.
  const init = (await inspect(['--method', 'initialize'])).json.find((j) => j.result)?.result;
  assert.deepEqual(init?.serverInfo, { name: 'tavrin', version: mode === 'daemon' ? 'mcp-unix-proxy' : '0.1.0' });

  const listed = await inspect(['--method', 'tools/list']);
  const tools = listed.json.find((j) => j.result)?.result.tools ?? [];
  assert.equal(tools.length, 35, listed.stdout + listed.stderr);
  assert.equal(tools[0].name, 'tavrin_runtime_status');
  assert.equal(tools[34].name, 'tavrin_session_activity');

  // Each step is a server of its own, so the work goes into a persistent session, which a
  // server without a daemon leaves for the next; a session an execution makes for itself is not.
  const session = await value('tavrin_session_create', {});
  assert.equal(session.workspace, workspace);

  // A command with neither workspace nor terminal mode runs where the server runs, on pipes;
  // its output is read by a later server.
  const run = await value('tavrin_execute', { program: '/bin/sh', args: ['-c', 'echo inspector-ok'], session_id: session.session_id });
  assert.equal(run.state, 'completed');
  const page = await value('tavrin_session_events', { session_id: session.session_id });
  const out = page.events.filter((e) => e.kind === 'stdout' || e.kind === 'terminal_output').map((e) => e.payload.data);
  assert.deepEqual(out, ['inspector-ok\n']);

  const detached = await value('tavrin_execute', {
    program: '/bin/sh', args: ['-c', 'sleep 1; echo later'], session_id: session.session_id, detach: true,
  });
  assert.ok(['detached', 'running', 'waiting_for_input'].includes(detached.state), detached.state);
  let status = detached;
  if (mode === 'daemon') {
    // The daemon follows the run after the call's server has gone.
    for (let tries = 0; tries < 60 && status.state !== 'completed'; ++tries) {
      await sleep(250);
      status = await value('tavrin_execution_status', { execution_id: detached.execution_id });
    }
    assert.equal(status.state, 'completed');
    const later = await value('tavrin_session_events', { session_id: session.session_id });
    const text = later.events.filter((e) => e.kind === 'terminal_output').map((e) => e.payload.data).join('');
    assert.equal(text, 'later\r\n');
  } else {
    // Without a daemon the run was followed by the server that started it, which ended with
    // that Inspector call: a later server reports it as no longer followed.
    status = await value('tavrin_execution_status', { execution_id: detached.execution_id });
    assert.equal(status.state, 'orphaned');
  }

  const failed = await callTool('tavrin_close', {});
  assert.equal(failed.isError, true);
  assert.notEqual(failed.exitCode, 0);
  assert.equal(typeof failed.structuredContent.code, 'string');
  assert.deepEqual(JSON.parse(failed.content[0].text), failed.structuredContent);

  console.log(`ok inspector ${mode} ${run.session_id}`);
} catch (error) {
  console.error(`inspector client: ${error?.stack ?? error}`);
  process.exit(1);
}
