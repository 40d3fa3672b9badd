import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { AppShell } from './app/AppShell';
import { ErrorBoundary } from './app/ErrorBoundary';
import { takeReloadNote } from './app/pageReload';
import { beginStartup } from './app/useStartup';

const root = document.getElementById('root');
if (!root) throw new Error('root element missing');

// The start-up's calls need not wait for the first screen.
beginStartup();

createRoot(root).render(
  <StrictMode>
    <ErrorBoundary>
      <AppShell reloadNote={takeReloadNote()} />
    </ErrorBoundary>
  </StrictMode>,
);
