// The scenario both clients run against `tavrin serve --mcp`, through a `callTool(name, args)`
// that returns the MCP tool result. Throws on the first thing that is not as expected.
import assert from 'node:assert/strict';

function valueOf(name, result) {
  assert.equal(result.isError, false, `${name} failed: ${JSON.stringify(result)}`);
  assert.equal(typeof result.structuredContent, 'object');
  assert.equal(result.content[0].type, 'text');
  const value = JSON.parse(result.content[0].text);
  // A value that is not an object travels as {"result": value}.
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    assert.deepEqual(result.structuredContent, { result: value });
  } else {
    assert.deepEqual(result.structuredContent, value);
  }
  return value;
}

export async function runScenario({ toolNames, callTool, workspace }) {
  assert.equal(toolNames.length, 35);
  assert.equal(toolNames[0], 'tavrin_runtime_status');
  assert.equal(toolNames[34], 'tavrin_session_activity');

  const caps = valueOf('capabilities', await callTool('tavrin_capabilities', {}));
  const flags = Object.entries(caps);
  assert.equal(flags.length, 20);
  assert.deepEqual(flags.filter(([, on]) => on !== true).map(([name]) => name), ['native_resume']);

  const session = valueOf('session_create', await callTool('tavrin_session_create', { workspace }));
  assert.match(session.session_id, /^sess_/);

  const handle = valueOf('execute', await callTool('tavrin_execute', {
    program: '/bin/sh', args: ['-c', 'echo mcp-ok'], session_id: session.session_id, workspace, terminal_mode: 'pipe',
  }));
  assert.equal(handle.session_id, session.session_id);

  // The output may land just after the handle: look again for a short while.
  let stdout = [];
  for (let tries = 0; tries < 50 && stdout.length === 0; ++tries) {
    const page = valueOf('session_events', await callTool('tavrin_session_events', { session_id: session.session_id }));
    stdout = page.events.filter((e) => e.kind === 'stdout' && e.payload.data === 'mcp-ok\n');
    if (stdout.length === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(stdout.length, 1, 'one stdout event "mcp-ok\\n"');

  const listed = valueOf('session_list', await callTool('tavrin_session_list', {}));
  assert.ok(Array.isArray(listed));
  assert.ok(listed.some((s) => s.session_id === session.session_id), 'the session is listed');

  // A failed tool is a result, not a protocol error.
  const failed = await callTool('tavrin_close', {});
  assert.equal(failed.isError, true);
  assert.equal(typeof failed.structuredContent.code, 'string');
  assert.deepEqual(JSON.parse(failed.content[0].text), failed.structuredContent);
  return session.session_id;
}

export function serverArgs() {
  const [bin, dataDir, workspace] = process.argv.slice(2);
  if (!bin || !dataDir || !workspace) {
    console.error('usage: <client>.mjs <tavrin binary> <data dir> <workspace>');
    process.exit(2);
  }
  return { bin, dataDir, workspace };
}
