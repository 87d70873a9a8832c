import { useRef, type RefObject } from "react";

/**
 * A ref that holds the value of the latest render, for callbacks that must stay the same
 * function (a socket's handlers, effects that run once) yet act with today's value.
 */
export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
