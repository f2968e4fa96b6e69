// Drives an A2A agent with the official A2A JavaScript SDK's client, one call per operation.
//
//   node a2a_client.mjs <agent-base-url> <bearer-token> <op>[,<op>...]
//
// The client finds the agent by its card under <agent-base-url> and then talks to the
// address the card gives. Operations: card (the card as the client resolved it), send (a
// message "hello"), stream (a streamed message "stream one two three"), send_secret (a
// message "my SECRET plan"). Prints one JSON line per operation: its result, or
// {"kind":"error","op":...} with the error's class and message. Exits non-zero only on a
// usage error. Certificates the system does not trust go in NODE_EXTRA_CA_CERTS.
import { randomUUID } from 'node:crypto';
import { Role } from '@a2a-js/sdk';
import { ClientFactory, DefaultAgentCardResolver, JsonRpcTransportFactory } from '@a2a-js/sdk/client';

const [baseUrl, token, opList] = process.argv.slice(2);

function print(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

function message(text) {
  return {
    messageId: randomUUID(),
    contextId: '',
    taskId: '',
    role: Role.ROLE_USER,
    parts: [{ content: { $case: 'text', value: text } }],
    metadata: undefined,
    extensions: [],
    referenceTaskIds: [],
  };
}

function textsOf(parts) {
  return (parts ?? []).map((p) => (p.content?.$case === 'text' ? p.content.value : null));
}

const ops = {
  async card(client) {
    const card = client.agentCard;
    return { name: card.name, urls: card.supportedInterfaces.map((i) => i.url) };
  },
  async send(client) {
    const r = await client.sendMessage({ message: message('hello') });
    return { texts: textsOf(r.parts) };
  },
  async send_secret(client) {
    const r = await client.sendMessage({ message: message('my SECRET plan') });
    return { texts: textsOf(r.parts) };
  },
  async stream(client) {
    const events = [];
    for await (const ev of client.sendMessageStream({ message: message('stream one two three') })) {
      const { $case, value } = ev.payload ?? {};
      if ($case === 'artifactUpdate') events.push(`artifact:${textsOf(value.artifact?.parts).join('')}`);
      else if ($case === 'statusUpdate') events.push(`status:${value.status?.state}`);
      else events.push($case ?? 'unknown');
    }
    return { events };
  },
};

async function main() {
  if (!baseUrl || !token || !opList) {
    console.error('usage: a2a_client.mjs <agent-base-url> <bearer-token> <op>[,<op>...]');
    process.exitCode = 2;
    return;
  }
  const withToken = (url, init = {}) =>
    fetch(url, { ...init, headers: { ...(init.headers ?? {}), Authorization: `Bearer ${token}` } });
  const factory = new ClientFactory({
    transports: [new JsonRpcTransportFactory({ fetchImpl: withToken })],
    cardResolver: new DefaultAgentCardResolver({ fetchImpl: withToken }),
  });
  let client;
  try {
    client = await factory.createFromUrl(baseUrl);
  } catch (err) {
    for (const op of opList.split(',')) print({ kind: 'error', op, name: err?.constructor?.name, message: String(err?.message ?? err) });
    return;
  }
  for (const op of opList.split(',')) {
    if (!ops[op]) {
      print({ kind: 'error', op, name: 'UsageError', message: `unknown op ${op}` });
      continue;
    }
    try {
      print({ kind: op, ...(await ops[op](client)) });
    } catch (err) {
      print({ kind: 'error', op, name: err?.constructor?.name ?? 'Error', code: err?.code ?? null, message: String(err?.message ?? err) });
    }
  }
}

await main();
