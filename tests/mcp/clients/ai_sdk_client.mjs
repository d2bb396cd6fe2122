// Drives `tavrin serve --mcp` with the AI SDK's MCP client.
import { createMCPClient } from '@ai-sdk/mcp';
import { Experimental_StdioMCPTransport } from '@ai-sdk/mcp/mcp-stdio';
import { runScenario, serverArgs } from './scenario.mjs';

const { bin, dataDir, workspace } = serverArgs();
let client;
try {
  client = await createMCPClient({
    transport: new Experimental_StdioMCPTransport({
      command: bin, args: ['--data-dir', dataDir, 'serve', '--mcp'], env: { PATH: '/usr/bin:/bin' },
    }),
  });
  const { tools } = await client.listTools();
  const toolSet = await client.tools();
  const sessionId = await runScenario({
    toolNames: tools.map((t) => t.name),
    callTool: (name, args) => toolSet[name].execute(args, { toolCallId: `call-${name}`, messages: [] }),
    workspace,
  });
  await client.close();
  console.log(`ok ai-sdk ${sessionId}`);
} catch (error) {
  console.error(`ai-sdk client: ${error?.stack ?? error}`);
  await client?.close().catch(() => {});
  process.exit(1);
}
