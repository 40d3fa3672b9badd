// The native window loads the page again, with RELOADED_MARK as its fragment, when the web
// process that ran it ended. What the core holds is untouched, but what lived only in the page
// (ticked numbers, typed amounts, an open preview or dialog) went with that process.

export const RELOADED_MARK = '#web-process-ended';
export const RELOADED_NOTE =
  '页面进程意外退出，已重新载入。已提交的投注和设置都已保留；勾选的号码、未提交的输入和打开的预览已清空。';

/**
 * The note for the status line when this load follows the end of the page's web process, else an
 * empty text. The mark is taken off the address, so a later reload of the page says nothing.
 */
export function takeReloadNote(
  loc: Pick<Location, 'hash' | 'pathname' | 'search'> = location,
  hist: Pick<History, 'replaceState'> = history,
): string {
  if (loc.hash !== RELOADED_MARK) return '';
  hist.replaceState(null, '', loc.pathname + loc.search);
  return RELOADED_NOTE;
}
