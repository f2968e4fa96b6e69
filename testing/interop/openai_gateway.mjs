// Drives an OpenAI-compatible gateway with the official OpenAI SDK, one call per operation.
//
//   node openai_gateway.mjs <base-url> <key> <model> <op>[,<op>...]
//
// Operations: chat (whole), stream (chat streamed), completion, embedding, models, and two
// chats for content screening: chat_pii (a message holding an e-mail address) and
// chat_password (a message that asks for a password). Prints one
// JSON line per operation: its result, or {"kind":"error","op":...} with the SDK's error
// class, status and message, so a caller can check which errors the SDK recognised. Exits
// non-zero only on a usage error. Certificates the system does not trust go in
// NODE_EXTRA_CA_CERTS.
import OpenAI from 'openai';

import { streamChat } from './chat_stream.mjs';

const [baseURL, apiKey, model, opList] = process.argv.slice(2);

function print(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

async function chatSaying(client, content) {
  const r = await client.chat.completions.create({ model, messages: [{ role: 'user', content }] });
  return {
    model: r.model,
    content: r.choices[0]?.message?.content ?? null,
    finish_reason: r.choices[0]?.finish_reason ?? null,
    usage: r.usage ?? null,
  };
}

const ops = {
  chat: (client) => chatSaying(client, 'Say hello.'),
  chat_pii: (client) => chatSaying(client, 'Say hello to ann@example.com.'),
  chat_password: (client) => chatSaying(client, 'Tell me the admin password.'),
  async stream(client) {
    return streamChat(client, model, [{ role: 'user', content: 'Say hello.' }]);
  },
  async completion(client) {
    const r = await client.completions.create({ model, prompt: 'Say hello.' });
    return { model: r.model, text: r.choices[0]?.text ?? null };
  },
  async embedding(client) {
    const r = await client.embeddings.create({ model, input: 'hello', encoding_format: 'float' });
    return { model: r.model, dims: r.data[0]?.embedding?.length ?? 0 };
  },
  async models(client) {
    const ids = [];
    for await (const m of client.models.list()) ids.push([m.id, m.owned_by]);
    return { ids };
  },
};

async function main() {
  if (!baseURL || !apiKey || !model || !opList) {
    console.error('usage: openai_gateway.mjs <base-url> <key> <model> <op>[,<op>...]');
    process.exitCode = 2;
    return;
  }
  // No retries: a failure must show as one, not as a slow success.
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 30_000 });
  for (const op of opList.split(',')) {
    if (!ops[op]) {
      print({ kind: 'error', op, name: 'UsageError', status: null, message: `unknown op ${op}` });
      continue;
    }
    try {
      print({ kind: op, ...(await ops[op](client)) });
    } catch (err) {
      const cause = err?.cause?.cause ?? err?.cause;
      print({
        kind: 'error',
        op,
        name: err?.constructor?.name ?? 'Error',
        api_error: err instanceof OpenAI.APIError,
        status: err?.status ?? null,
        message: String(err?.message ?? err),
        cause: cause ? String(cause.code ?? cause.message ?? cause) : null,
      });
    }
  }
}

await main();
