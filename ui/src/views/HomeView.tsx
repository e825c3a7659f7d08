// The home tab (placeholder for now).
import { Placeholder } from './Placeholder';
import type { HomeViewProps } from './types';

export function HomeView({ t }: HomeViewProps) {
  return <Placeholder tab="home" t={t} />;
}
