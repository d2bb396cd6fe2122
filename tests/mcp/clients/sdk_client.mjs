// Drives `tavrin serve --mcp` with the official TypeScript SDK client.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { runScenario, serverArgs } from './scenario.mjs';

const { bin, dataDir, workspace } = serverArgs();
const transport = new StdioClientTransport({
  command: bin, args: ['--data-dir', dataDir, 'serve', '--mcp'], env: { PATH: '/usr/bin:/bin' }, stderr: 'inherit',
});
const client = new Client({ name: 'tavrin-test-sdk', version: '1.0.0' });
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const sessionId = await runScenario({
    toolNames: tools.map((t) => t.name),
    callTool: (name, args) => client.callTool({ name, arguments: args }),
    workspace,
  });
  // A client that keeps its connection alive with pings needs the empty result.
  const pong = await client.ping();
  if (JSON.stringify(pong) !== '{}') throw new Error(`ping answered ${JSON.stringify(pong)}`);
  await client.close();
  console.log(`ok sdk ${sessionId}`);
} catch (error) {
  console.error(`sdk client: ${error?.stack ?? error}`);
  await client.close().catch(() => {});
  process.exit(1);
}
