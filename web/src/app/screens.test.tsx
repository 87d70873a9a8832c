import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode, useLayoutEffect } from "react";
import { describe, expect, it } from "vitest";
import { ScreenLoadFailed, screenModule, useScreen, type ScreenModule } from "./screens";
import * as T from "./texts";

type Loaded = { Screen: () => React.JSX.Element };

/** An importer whose loads the test settles one by one, in order. */
function scriptedImporter() {
  const pending: { resolve: (m: Loaded) => void; reject: (e: Error) => void }[] = [];
  return {
    calls: () => pending.length,
    importer: () => new Promise<Loaded>((resolve, reject) => pending.push({ resolve, reject })),
    async arrive(n: number) {
      await act(async () => pending[n].resolve({ Screen: () => <main>the screen</main> }));
    },
    async fail(n: number, message: string) {
      await act(async () => pending[n].reject(new Error(message)));
    },
  };
}

/**
 * A script that arrives at the one moment the test names: after the screen has been drawn
 * without it and before its effects have run, which is where a promise may settle in a
 * browser that runs the effects in a task of their own.
 */
function arrivingBetweenDrawAndEffects() {
  let loaded: Loaded | undefined;
  const waiting = new Set<() => void>();
  let resolve: (m: Loaded) => void = () => {};
  const loading = new Promise<Loaded>((r) => (resolve = r));
  const module: ScreenModule<Loaded> = {
    load: () => loading,
    current: () => loaded,
    subscribe(onArrived) {
      waiting.add(onArrived);
      return () => waiting.delete(onArrived);
    },
  };
  function Arrives() {
    useLayoutEffect(() => {
      loaded = { Screen: () => <main>the screen</main> };
      resolve(loaded);
      for (const onArrived of [...waiting]) onArrived();
    }, []);
    return null;
  }
  return { module, Arrives };
}

function Probe({ module, wanted }: { module: ScreenModule<Loaded>; wanted: boolean }) {
  const { module: loaded, failure, retry } = useScreen(module, wanted);
  if (loaded) return <loaded.Screen />;
  if (failure !== null) return <ScreenLoadFailed detail={failure} onRetry={retry} cover={false} />;
  return <p>splash</p>;
}

function draw(module: ScreenModule<Loaded>, wanted: boolean, users = 1) {
  const tree = (w: boolean) => (
    <StrictMode>
      {Array.from({ length: users }, (_, n) => (
        <Probe key={n} module={module} wanted={w} />
      ))}
    </StrictMode>
  );
  const view = render(tree(wanted));
  return (w: boolean) => view.rerender(tree(w));
}

describe("a screen drawn from its own script", () => {
  it("is fetched only once it is wanted, once for everyone, and drawn when it arrives", async () => {
    const script = scriptedImporter();
    const module = screenModule(script.importer);
    const want = draw(module, false, 2);
    expect(script.calls()).toBe(0);
    want(true);
    expect(screen.getAllByText("splash")).toHaveLength(2);
    expect(script.calls()).toBe(1);
    await script.arrive(0);
    expect(screen.getAllByText("the screen")).toHaveLength(2);
    expect(module.current()).toBeDefined();
    // Drawn again from what is loaded, with no new fetch and no splash in between.
    want(false);
    want(true);
    expect(screen.getAllByText("the screen")).toHaveLength(2);
    expect(script.calls()).toBe(1);
  });

  it("that arrives after the splash was drawn and before anyone listened is still drawn", async () => {
    const { module, Arrives } = arrivingBetweenDrawAndEffects();
    render(
      <>
        <Probe module={module} wanted />
        <Arrives />
      </>,
    );
    await act(async () => {});
    expect(screen.getByText("the screen")).toBeInTheDocument();
  });

  it("that fails to load says why in place, and Retry fetches it anew", async () => {
    const script = scriptedImporter();
    const module = screenModule(script.importer);
    draw(module, true);
    await script.fail(0, "Failed to fetch dynamically imported module: /assets/x.js");
    const alert = screen.getByRole("alert");
    expect(alert).toHaveClass("screen-load-failed");
    expect(alert).toHaveTextContent(T.SCREEN_LOAD_FAILED_TITLE);
    expect(alert).toHaveTextContent("/assets/x.js");
    expect(module.current()).toBeUndefined();
    fireEvent.click(screen.getByRole("button", { name: T.SYNC_RETRY }));
    expect(script.calls()).toBe(2);
    expect(screen.getByText("splash")).toBeInTheDocument();
    await script.arrive(1);
    expect(screen.getByText("the screen")).toBeInTheDocument();
  });
});
