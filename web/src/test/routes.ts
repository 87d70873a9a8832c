// A stand-in for the engine in component tests: the client's calls are answered from a
// table of routes ("GET /settings"), each call noted as it goes out.
import { vi } from "vitest";
import { api } from "../api/client";

export type Handler = (body?: unknown) => unknown;

/**
 * Answers api.get, post, put and delete from `routes()` (read at each call, so a test can
 * change a route); a route the table lacks fails as the engine's 404 would.
 */
export function answerFromRoutes(
  routes: () => Record<string, Handler>,
  note: (route: string, body?: unknown) => void,
): void {
  const answer = (route: string, body?: unknown) => {
    note(route, body);
    const handler = routes()[route];
    if (!handler) return Promise.reject(new Error("Not Found"));
    try {
      return Promise.resolve(handler(body));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  vi.spyOn(api, "get").mockImplementation((path) => answer(`GET ${path}`));
  vi.spyOn(api, "post").mockImplementation((path, ...b) => answer(`POST ${path}`, b[0]));
  vi.spyOn(api, "put").mockImplementation((path, ...b) => answer(`PUT ${path}`, b[0]));
  vi.spyOn(api, "delete").mockImplementation((path) => answer(`DELETE ${path}`));
}
