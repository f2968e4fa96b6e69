// One chat completion as a whole and one streamed, sent with the official OpenAI SDK.
//
//   node openai_chat.mjs <base-url> <token> <model>
//
// Arguments left out come from OPENAI_BASE_URL, OPENAI_API_KEY and OPENAI_MODEL. Prints one
// JSON line per reply and exits non-zero on any failure, after printing it as
// {"kind":"error",...}. Certificates the system does not trust go in NODE_EXTRA_CA_CERTS.
import OpenAI from 'openai';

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

  const stream = await client.chat.completions.create({ model, messages, stream: true });
  const pieces = [];
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (choice?.delta?.content) pieces.push(choice.delta.content);
    if (choice?.finish_reason) finish = choice.finish_reason;
  }
  print({ kind: 'stream', pieces, finish_reason: finish });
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
