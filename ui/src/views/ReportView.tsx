// The report tab (placeholder for now).
import { Placeholder } from './Placeholder';
import type { TextOnlyViewProps } from './types';

export function ReportView({ t }: TextOnlyViewProps) {
  return <Placeholder tab="report" t={t} />;
}
