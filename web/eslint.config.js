// The front end's lint: ESLint's and typescript-eslint's recommended rules, the rules of
// hooks, and the layers the code keeps apart.
//
// Layers, from the bottom; a module imports from its own layer and those below it only:
//   shared    api (the engine client, the types of its answers and how they are read), lib
//             (what the wizard and the settings screen share: form parts, symbol lists, the
//             risk limits, the credential fields; and the hooks more than one layer uses),
//             shell (the desktop shell's bridge, the local records, the saving of secrets),
//             feedback (toasts, banner, confirmation dialog), styles. Among them api imports
//             none of the others, lib imports api, shell imports api and lib, feedback
//             imports lib.
//   features  onboarding, settings, workspace: a feature never imports another.
//   app       the application shell, the only layer that imports features; it hands the
//             workspace the settings screen rather than the workspace importing it.
// main.tsx stands above them all. The rule reads imports and re-exports by their relative
// paths (the app's `import()` of the screens is the app's to make). Tests are left out of
// the layers: some take their fixtures' types through the app's.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

const FEATURES = ["onboarding", "settings", "workspace"];

/** Forbids imports, by relative path, of the given folders of src. */
function forbidFolders(folders, message) {
  return {
    "no-restricted-imports": [
      "error",
      { patterns: [{ regex: `^(\\.\\./)+(${folders.join("|")})(/|$)`, message }] },
    ],
  };
}

const TESTS = ["**/*.test.ts", "**/*.test.tsx"];

export default defineConfig(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    rules: {
      // A name that starts with "_" is unused on purpose (a drained stream's chunks, a prop
      // taken out of the rest).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_" },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    // The two classic rules of hooks. The plugin's newer ones hold code to what the React
    // compiler needs (no ref read or written while rendering, no state set in an effect);
    // this code is not compiled by it and does both on purpose: handlers that must stay
    // the same function read the latest values from refs, and effects load data.
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["src/{api,lib,shell,feedback,styles}/**/*.{ts,tsx}"],
    ignores: TESTS,
    rules: forbidFolders([...FEATURES, "app"], "Shared code imports no feature and no app code."),
  },
  ...FEATURES.map((feature) => ({
    files: [`src/${feature}/**/*.{ts,tsx}`],
    ignores: TESTS,
    rules: forbidFolders(
      [...FEATURES.filter((other) => other !== feature), "app"],
      "A feature imports shared code only: no other feature, no app code.",
    ),
  })),
);
