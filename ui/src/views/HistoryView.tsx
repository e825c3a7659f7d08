// The history tab (placeholder for now).
import { Placeholder } from './Placeholder';
import type { TextOnlyViewProps } from './types';

export function HistoryView({ t }: TextOnlyViewProps) {
  return <Placeholder tab="history" t={t} />;
}
