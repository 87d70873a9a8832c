// The page's side of the shell's command channel. Resolves with the command's
// result; rejects with the shell's error text (a plain string).
export async function invoke(cmd, args = {}) {
  const channel = window.webkit?.messageHandlers?.selvarin;
  if (!channel) throw 'not running inside the Selvarin shell';
  const reply = JSON.parse(await channel.postMessage(JSON.stringify({ cmd, args })));
  if (reply.ok) return reply.value;
  throw reply.error;
}
