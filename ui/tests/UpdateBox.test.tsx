import { act, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeTranslator } from '../src/i18n';
import { UpdateBox } from '../src/update/UpdateBox';
import { FakeCore } from './support/fakeCore';
import { HEAVY_CASE_MS, HEAVY_WAIT_MS } from './support/limits';

// The box loads the updater's modules on demand and waits for each answer.
vi.setConfig({ testTimeout: HEAVY_CASE_MS });
configure({ asyncUtilTimeout: HEAVY_WAIT_MS });

const t = makeTranslator('en');
const RELEASE = { rid: 7, currentVersion: '1.0.0', version: '1.1.0', date: null, body: 'notes', rawJson: {} };

afterEach(() => {
  delete window.__koruUpdate;
});

async function show() {
  await act(async () => {
    render(<UpdateBox t={t} />);
  });
}

async function click(text: string) {
  await act(async () => {
    fireEvent.click(screen.getByText(text));
  });
}

describe('UpdateBox', () => {
  it('shows the running version and, after a check that finds nothing, the up-to-date note', async () => {
    const core = new FakeCore({ app_version: { value: '1.0.0' }, 'shell:updater_check': { value: null } });
    await show();
    expect(screen.getByText('Current version v1.0.0')).toBeTruthy();
    await click('Check for updates');
    expect(await screen.findByText('You are up to date')).toBeTruthy();
    expect(screen.getByText('Check for updates')).toBeTruthy();
    expect(core.commands()).toEqual(['app_version', 'shell:updater_check']);
  });

  it('offers the found update and installs it, then asks for the restart', async () => {
    const core = new FakeCore({
      app_version: { error: 'x' },
      'shell:updater_check': { value: RELEASE },
      'shell:updater_download_and_install': 'pending',
      'shell:process_restart': { value: null },
    });
    await show();
    expect(screen.queryByText(/Current version/)).toBeNull();
    await click('Check for updates');
    await screen.findByText('Update now (v1.1.0)');
    expect(window.__koruUpdate?.version).toBe('1.1.0');
    await click('Update now (v1.1.0)');
    const busy = screen.getByText('Updating…') as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await core.settle('shell:updater_download_and_install', { value: null });
    await waitFor(() => expect(core.commands()).toContain('shell:process_restart'));
    expect(core.calls.slice(-2)).toEqual([
      { cmd: 'shell:updater_download_and_install', args: { rid: 7 } },
      { cmd: 'shell:process_restart', args: {} },
    ]);
  });

  it('shows a failed check as sent and lets the user check again', async () => {
    const core = new FakeCore({
      app_version: { value: '1.0.0' },
      'shell:updater_check': { error: 'Could not fetch a valid release JSON from the remote' },
    });
    await show();
    await click('Check for updates');
    expect(await screen.findByText('Could not fetch a valid release JSON from the remote')).toBeTruthy();
    core.answer('shell:updater_check', { value: null });
    await click('Check for updates');
    await screen.findByText('You are up to date');
    expect(screen.queryByText('Could not fetch a valid release JSON from the remote')).toBeNull();
  });

  it('shows a failed install and offers the same update again', async () => {
    const core = new FakeCore({
      app_version: { value: '1.0.0' },
      'shell:updater_check': { value: RELEASE },
      'shell:updater_download_and_install': { error: 'The signature verification failed' },
    });
    await show();
    await click('Check for updates');
    await click(await screen.findByText('Update now (v1.1.0)').then((e) => e.textContent!));
    expect(await screen.findByText('The signature verification failed')).toBeTruthy();
    await click('Update now (v1.1.0)');
    await waitFor(() =>
      expect(core.commands().filter((c) => c === 'shell:updater_download_and_install')).toHaveLength(2),
    );
    expect(core.commands().filter((c) => c === 'shell:updater_download_and_install')).toHaveLength(2);
    expect(core.commands()).not.toContain('shell:process_restart');
  });

  it('shows a refused restart and offers the install again', async () => {
    const core = new FakeCore({
      app_version: { value: '1.0.0' },
      'shell:updater_check': { value: RELEASE },
      'shell:updater_download_and_install': { value: null },
      'shell:process_restart': { error: '再起動できません: Permission denied (os error 13)' },
    });
    await show();
    await click('Check for updates');
    await click(await screen.findByText('Update now (v1.1.0)').then((e) => e.textContent!));
    expect(await screen.findByText('再起動できません: Permission denied (os error 13)')).toBeTruthy();
    const again = screen.getByText('Update now (v1.1.0)') as HTMLButtonElement;
    expect(again.disabled).toBe(false);
    expect(core.commands().slice(-2)).toEqual(['shell:updater_download_and_install', 'shell:process_restart']);
  });
});
