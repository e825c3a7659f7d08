// Page side of the shell's updater service, loaded on demand by the update box.
// `check` asks the shell whether a newer version is published; the answer is null
// or the found release, which the shell keeps as a resource until it is closed.
import { invoke, Resource } from '../bridge';

export interface ReleaseInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

export class Update extends Resource {
  readonly available = true;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;

  constructor(info: ReleaseInfo) {
    super(info.rid);
    this.currentVersion = info.currentVersion;
    this.version = info.version;
    this.date = info.date ?? undefined;
    this.body = info.body ?? undefined;
    this.rawJson = info.rawJson ?? {};
  }

  async download(): Promise<void> {
    await invoke('shell:updater_download', { rid: this.rid });
  }

  async install(): Promise<void> {
    await invoke('shell:updater_install', { rid: this.rid });
  }

  async downloadAndInstall(): Promise<void> {
    await invoke('shell:updater_download_and_install', { rid: this.rid });
  }
}

export async function check(): Promise<Update | null> {
  const found = await invoke<ReleaseInfo | null>('shell:updater_check', {});
  return found ? new Update(found) : null;
}
