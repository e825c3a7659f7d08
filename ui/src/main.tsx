// Entry of the page: renders the root once into #root inside strict mode.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppRoot } from './AppRoot';
import { sendStartupQueries } from './startupQueries';
import './styles.css';

if (window.location.hash !== '#hud') sendStartupQueries();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
