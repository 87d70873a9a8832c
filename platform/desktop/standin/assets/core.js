// The page's side of the shell's command channel. Resolves with the command's
// result; rejects with the shell's error text (a plain string).
export async function invoke(cmd, args = {}) {
  const channel = window.webkit?.messageHandlers?.selvarin;
  if (!channel) throw 'not running inside the Selvarin shell';
  const reply = (await channel.postMessage({ cmd, args })) ?? {};
  if (reply.ok === true) return reply.value ?? null;
  throw reply.error;
}
