// One chat completion as a whole and one streamed, sent with the official OpenAI SDK.
//
//   node openai_chat.mjs <base-url> <token> <model>
//
// Arguments left out come from OPENAI_BASE_URL, OPENAI_API_KEY and OPENAI_MODEL. Prints one
// JSON line per reply and exits non-zero on any failure, after printing it as
// {"kind":"error",...}. Certificates the system does not trust go in NODE_EXTRA_CA_CERTS.
import OpenAI from 'openai';

import { streamChat } from './chat_stream.mjs';

const [baseURL, apiKey, model] = [
  process.argv[2] ?? process.env.OPENAI_BASE_URL,
  process.argv[3] ?? process.env.OPENAI_API_KEY,
  process.argv[4] ?? process.env.OPENAI_MODEL,
];

function print(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

async function main() {
  if (!baseURL || !apiKey || !model) throw new Error('usage: openai_chat.mjs <base-url> <token> <model>');
  // No retries: a failure must show as one, not as a slow success.
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 30_000 });
  const messages = [{ role: 'user', content: 'Say hello.' }];

  const whole = await client.chat.completions.create({ model, messages });
  print({
    kind: 'completion',
    model: whole.model,
    content: whole.choices[0]?.message?.content ?? null,
    finish_reason: whole.choices[0]?.finish_reason ?? null,
  });

  print({ kind: 'stream', ...(await streamChat(client, model, messages)) });
}

try {
  await main();
} catch (err) {
  // The SDK's "Connection error." keeps the reason (a certificate check, a refused port) in its cause.
  const cause = err?.cause?.cause ?? err?.cause;
  print({
    kind: 'error',
    name: err?.name ?? 'Error',
    status: err?.status ?? null,
    message: String(err?.message ?? err),
    cause: cause ? String(cause.code ?? cause.message ?? cause) : null,
  });
  process.exitCode = 1;
}
