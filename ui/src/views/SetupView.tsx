// The setup tab (placeholder for now).
import { Placeholder } from './Placeholder';
import type { SetupViewProps } from './types';

export function SetupView({ t }: SetupViewProps) {
  return <Placeholder tab="setup" t={t} />;
}
