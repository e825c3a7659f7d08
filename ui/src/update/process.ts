// Page side of the shell's process service, loaded on demand by the update box:
// the restart after an installed update. Ending the process is not offered to pages.
import { invoke } from '../bridge';

export async function relaunch(): Promise<void> {
  await invoke('shell:process_restart', {});
}
