// A streamed chat completion read to its end with the official OpenAI SDK: the content
// pieces in the order they came, and the finish reason.
export async function streamChat(client, model, messages) {
  const stream = await client.chat.completions.create({ model, messages, stream: true });
  const pieces = [];
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (choice?.delta?.content) pieces.push(choice.delta.content);
    if (choice?.finish_reason) finish = choice.finish_reason;
  }
  return { pieces, finish_reason: finish };
}
