import { describe, expect, it, vi } from 'vitest';
import { RELOADED_MARK, RELOADED_NOTE, takeReloadNote } from './pageReload';

describe('the note after the web process ended', () => {
  it.each([
    { name: 'the window reloaded the page', hash: RELOADED_MARK, note: RELOADED_NOTE, replaced: true },
    { name: 'a first load', hash: '', note: '', replaced: false },
    { name: 'another fragment', hash: '#web-process', note: '', replaced: false },
  ])('$name', ({ hash, note, replaced }) => {
    const replaceState = vi.fn();
    expect(takeReloadNote({ hash, pathname: '/index.html', search: '?token=t' }, { replaceState })).toBe(note);
    // The mark leaves the address at once, so the note is said once.
    if (replaced) expect(replaceState).toHaveBeenCalledWith(null, '', '/index.html?token=t');
    else expect(replaceState).not.toHaveBeenCalled();
  });
});
