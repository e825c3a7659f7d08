// The records that the core answers to the tabs, in the shape of their JSON form:
// the AI provider catalogue, the speech-model catalogue and download progress, history
// rows and the diagnostics record. Plain data, no behaviour.

export interface AiModelInfo {
  id: string;
  label: string;
}

export interface AiProviderInfo {
  id: string;
  label: string;
  key_url: string;
  models: AiModelInfo[];
}

export interface ModelInfo {
  name: string;
  label: string;
  size_mb: number;
  installed: boolean;
}

export interface DownloadProgress {
  kind: string;
  label: string;
  received: number;
  total: number;
  percent: number;
}

export interface HistoryEntry {
  id: number;
  text: string;
  app: string;
  created_at: string;
}

export interface Report {
  message: string;
  steps: string;
  email: string;
  include_diagnostics: boolean;
}
