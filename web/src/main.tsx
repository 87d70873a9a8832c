import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, beginBoot } from "./app/App";
import { FeedbackProvider } from "./feedback/FeedbackProvider";
import "./styles/fonts.css";
import "./styles/theme.css";

const root = document.getElementById("root");
if (root === null) throw new Error("The page has no #root element");

beginBoot();
createRoot(root).render(
  <StrictMode>
    <FeedbackProvider>
      <App />
    </FeedbackProvider>
  </StrictMode>,
);
