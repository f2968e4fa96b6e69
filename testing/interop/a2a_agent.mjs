// An A2A agent built on the official A2A JavaScript SDK, for the gateway's interop tests.
//
//   node a2a_agent.mjs
//
// Serves its card at /.well-known/agent-card.json and JSON-RPC below /agents/echo/rpc, on
// 127.0.0.1 and a free port, and prints {"port":N} once it listens. A send answers with one
// message, "echo: <the text sent>"; a streamed send publishes a task, a working status, an
// artifact per word and a completed status. Requests without "Authorization: Bearer
// agent-secret" get 401, so a test sees that the gateway adds the agent's credentials.
// Runs until stdin closes.
import express from 'express';
import { randomUUID } from 'node:crypto';
import { Role, TaskState } from '@a2a-js/sdk';
import { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } from '@a2a-js/sdk/server';
import { UserBuilder, agentCardHandler, jsonRpcHandler } from '@a2a-js/sdk/server/express';

const kRpcPath = '/agents/echo/rpc';
const kSecret = 'Bearer agent-secret';

function textOf(message) {
  return (message?.parts ?? []).map((p) => (p.content?.$case === 'text' ? p.content.value : '')).join(' ');
}

function agentMessage(ctx, text) {
  return {
    messageId: randomUUID(),
    contextId: ctx.contextId,
    taskId: '',
    role: Role.ROLE_AGENT,
    parts: [{ content: { $case: 'text', value: text } }],
    metadata: undefined,
    extensions: [],
    referenceTaskIds: [],
  };
}

function status(ctx, state, text) {
  return AgentEvent.statusUpdate({
    taskId: ctx.taskId,
    contextId: ctx.contextId,
    status: { state, message: text ? agentMessage(ctx, text) : undefined, timestamp: new Date().toISOString() },
    metadata: undefined,
  });
}

const executor = {
  async execute(ctx, bus) {
    const text = textOf(ctx.userMessage);
    const streaming = ctx.context?.requestedStreaming ?? ctx.request?.configuration?.blocking === false;
    if (!text.startsWith('stream')) {
      bus.publish(AgentEvent.message(agentMessage(ctx, `echo: ${text}`)));
      bus.finished();
      return;
    }
    bus.publish(
      AgentEvent.task({
        id: ctx.taskId,
        contextId: ctx.contextId,
        status: { state: TaskState.TASK_STATE_SUBMITTED, message: undefined, timestamp: new Date().toISOString() },
        artifacts: [],
        history: [ctx.userMessage],
        metadata: undefined,
      }),
    );
    bus.publish(status(ctx, TaskState.TASK_STATE_WORKING, 'working'));
    for (const [i, word] of text.split(' ').entries()) {
      bus.publish(
        AgentEvent.artifactUpdate({
          taskId: ctx.taskId,
          contextId: ctx.contextId,
          artifact: { artifactId: `a${i}`, name: '', description: '', parts: [{ content: { $case: 'text', value: word } }], metadata: undefined, extensions: [] },
          append: false,
          lastChunk: true,
          metadata: undefined,
        }),
      );
    }
    bus.publish(status(ctx, TaskState.TASK_STATE_COMPLETED, 'done'));
    bus.finished();
  },
  async cancelTask() {},
};

const app = express();
const server = app.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const card = {
    name: 'Echo agent',
    description: 'Echoes what it is sent',
    version: '1.0.0',
    supportedInterfaces: [
      { url: `http://127.0.0.1:${port}${kRpcPath}`, protocolBinding: 'JSONRPC', protocolVersion: '1.0', tenant: '' },
    ],
    capabilities: { streaming: true, pushNotifications: false, extensions: [] },
    defaultInputModes: ['text/plain'],
    defaultOutputModes: ['text/plain'],
    skills: [{ id: 'echo', name: 'echo', description: 'echo', tags: ['echo'], examples: [], inputModes: [], outputModes: [], securityRequirements: [] }],
    securitySchemes: {},
    securityRequirements: [],
    signatures: [],
  };
  const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), executor);
  app.use((req, res, next) => {
    if (req.headers.authorization !== kSecret) return res.status(401).json({ error: 'agent wants its secret' });
    next();
  });
  app.use('/.well-known/agent-card.json', agentCardHandler({ agentCardProvider: handler }));
  app.use(kRpcPath, jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));
  process.stdout.write(JSON.stringify({ port }) + '\n');
});

process.stdin.resume();
process.stdin.on('end', () => server.close(() => process.exit(0)));
