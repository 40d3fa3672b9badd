import { useEffect, useRef, useState } from 'react';
import { readStorageWarning, type StorageWarning } from './storageWarning';

/** Asks the core once per page where its data lives; the answer, given once the file is checked, holds for the whole run. */
export function useStorageWarning(): StorageWarning | null {
  const [warning, setWarning] = useState<StorageWarning | null>(null);
  const asked = useRef(false);

  useEffect(() => {
    // Once per page, even when the view is set up twice.
    if (asked.current) return;
    asked.current = true;
    void readStorageWarning().then(setWarning);
  }, []);

  return warning;
}
