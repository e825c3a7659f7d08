// Stands in for a tab's view until that view is built: the tab's own title in a panel.
import type { ReactNode } from 'react';
import type { Translate } from '../i18n';

export function Placeholder({ tab, t, children }: { tab: string; t: Translate; children?: ReactNode }) {
  return (
    <div className="panel" data-view={tab}>
      <p className="muted">{t(`tab_${tab}`)}</p>
      {children}
    </div>
  );
}
