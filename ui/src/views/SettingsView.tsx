// The settings tab (placeholder for now, with the about-and-updates box at its end).
import { UpdateBox } from '../update/UpdateBox';
import { Placeholder } from './Placeholder';
import type { SettingsViewProps } from './types';

export function SettingsView({ settings, t }: SettingsViewProps) {
  if (!settings) {
    return (
      <div className="panel" data-view="settings">
        <p className="muted">{t('loading')}</p>
      </div>
    );
  }
  return (
    <Placeholder tab="settings" t={t}>
      <h3>{t('settings_about')}</h3>
      <UpdateBox t={t} />
    </Placeholder>
  );
}
