// Stands in for the front end until it is built: shows whether the engine
// answers, using the same road the front end takes (shell info, then HTTP with
// the token).
const root = document.getElementById('root');
root.innerHTML = `<main>
  <h1><img src="/selvarin-mark.png" alt="" />Selvarin</h1>
  <p id="status" data-state="wait">Connecting to the trading engine…</p>
  <p id="detail"></p>
</main>`;
const status = document.getElementById('status');
const detail = document.getElementById('detail');

const visits = Number(localStorage.getItem('selvarin.standin.visits') || '0') + 1;
localStorage.setItem('selvarin.standin.visits', String(visits));

async function boot() {
  const { invoke } = await import('./core.js');
  const info = await invoke('get_sidecar_info');
  const res = await fetch(`${info.baseUrl}/health?visits=${visits}`, {
    headers: { 'Content-Type': 'application/json', 'X-Selvarin-Token': info.authToken },
  });
  const body = await res.json();
  status.dataset.state = res.ok ? 'ready' : 'down';
  status.textContent = res.ok ? `Trading engine ready on port ${info.port}` : `Engine answered ${res.status}`;
  detail.textContent = JSON.stringify(body);
}

boot().catch((err) => {
  status.dataset.state = 'down';
  status.textContent = 'Trading engine unreachable';
  detail.textContent = String(err);
});
