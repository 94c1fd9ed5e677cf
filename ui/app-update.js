// The application's own update: checked once shortly after start, offered in a banner whose
// Install button downloads and installs it.
import { TIMING, api, el, makeButton } from './app-state.js';
import { outsideText } from './dom.js';

export async function checkForUpdate() {
  try {
    const update = await api.updater.check();
    if (update) showUpdateBanner(update);
  } catch {
    // No banner; the next launch checks again.
  }
}

function showUpdateBanner(update) {
  if (document.querySelector('.update-banner')) return;
  const banner = el('div', 'update-banner');
  const actions = el('div', 'update-banner-actions');
  const install = makeButton('update-banner-btn', 'Install');
  install.addEventListener('click', async () => {
    install.disabled = true;
    install.textContent = 'Downloading...';
    try {
      await api.updater.downloadAndInstall();
      install.textContent = 'Restarting...';
    } catch {
      install.textContent = 'Failed';
      setTimeout(() => {
        install.textContent = 'Install';
        install.disabled = false;
      }, TIMING.installRetryMs);
    }
  });
  const dismiss = makeButton('update-banner-dismiss', '✕');
  dismiss.title = 'Dismiss (will reappear on next launch)';
  dismiss.addEventListener('click', () => banner.remove());
  actions.append(install, dismiss);
  const version = (update && update.version) || '?';
  const text = el('span', 'update-banner-text', 'Update v');
  text.append(outsideText(version), ' available');
  banner.append(text, actions);
  document.body.prepend(banner);
}
