// Drives `tavrin serve --mcp` through the LangChain MCP adapters, with the tools as an agent
// gets them: lists them, runs a command and reads its output, reads a detached run later, meets
// an error result, and pings the server through the adapter's MCP client.
// usage: node langchain_client.mjs <tavrin binary> <data dir> <workspace>
import assert from 'node:assert/strict';
import { MCPAdapter } from '@langchain/mcp-adapters';

const [bin, dataDir, workspace] = process.argv.slice(2);
if (!bin || !dataDir || !workspace) {
  console.error('usage: langchain_client.mjs <tavrin binary> <data dir> <workspace>');
  process.exit(2);
}

const adapter = new MCPAdapter({
  servers: {
    runtime: {
      transport: 'stdio',
      command: bin,
      args: ['--data-dir', dataDir, 'serve', '--mcp'],
      env: { PATH: '/usr/bin:/bin', HOME: process.env.HOME ?? '/nonexistent' },
      cwd: workspace,
      stderr: 'inherit',
    },
  },
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

try {
  const tools = await adapter.listTools();
  assert.equal(tools.length, 35);
  // The adapter names each tool after its server: "runtime_" and the tool's own name.
  const byName = new Map(tools.map((t) => [t.name.replace(/^runtime_/, ''), t]));
  assert.ok(byName.has('tavrin_execute') && byName.has('tavrin_session_activity'), [...byName.keys()].join(' '));

  let calls = 0;
  // A tool call as an agent makes it: the answer is a tool message, "error" for a failed tool.
  const call = async (name, args) => {
    const message = await byName.get(name).invoke({ name, args, id: `call-${++calls}`, type: 'tool_call' });
    const blocks = typeof message.content === 'string' ? [{ type: 'text', text: message.content }] : message.content;
    const text = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('');
    return { failed: message.status === 'error', value: JSON.parse(text) };
  };
  const value = async (name, args) => {
    const answer = await call(name, args);
    assert.equal(answer.failed, false, `${name}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };

  // A command with neither workspace nor terminal mode runs where the server runs, on pipes.
  const run = await value('tavrin_execute', { program: '/bin/sh', args: ['-c', 'echo langchain-ok'] });
  assert.equal(run.state, 'completed');
  const session = await value('tavrin_session_status', { session_id: run.session_id });
  assert.equal(session.workspace, workspace);
  const page = await value('tavrin_session_events', { session_id: run.session_id });
  const out = page.events.filter((e) => e.kind === 'stdout' || e.kind === 'terminal_output').map((e) => e.payload.data);
  assert.deepEqual(out, ['langchain-ok\n']);

  // A detached run goes on after the call, on a terminal, and is read later.
  const detached = await value('tavrin_execute', { program: '/bin/sh', args: ['-c', 'sleep 1; echo later'], detach: true });
  assert.ok(['detached', 'running', 'waiting_for_input'].includes(detached.state), detached.state);
  let status = detached;
  for (let tries = 0; tries < 300 && status.state !== 'completed'; ++tries) {
    await sleep(100);
    status = await value('tavrin_execution_status', { execution_id: detached.execution_id });
  }
  assert.equal(status.state, 'completed');
  const later = await value('tavrin_session_events', { session_id: detached.session_id });
  const text = later.events.filter((e) => e.kind === 'terminal_output').map((e) => e.payload.data).join('');
  assert.equal(text, 'later\r\n');

  // A failed tool is an error result carrying the envelope, not a protocol error.
  const failed = await call('tavrin_close', {});
  assert.equal(failed.failed, true);
  assert.equal(typeof failed.value.code, 'string');
  assert.equal(typeof failed.value.message, 'string');

  const client = await adapter.getClient('runtime');
  assert.deepEqual(await client.ping(), {});

  await adapter.close();
  console.log(`ok langchain ${run.session_id}`);
} catch (error) {
  console.error(`langchain client: ${error?.stack ?? error}`);
  await adapter.close().catch(() => {});
  process.exit(1);
}
