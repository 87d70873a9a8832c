import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ModelPicker, type ModelEntry } from "./ModelPicker";

const models: ModelEntry[] = ["gpt-4.1", "gpt-4o", "o3"].map((id) => ({ id, tools: true }));

function Picker({
  onChange,
  onRefresh,
}: {
  onChange: (id: string) => void;
  onRefresh?: () => void;
}) {
  const [value, setValue] = useState("gpt-4o");
  return (
    <ModelPicker
      value={value}
      onChange={(id) => {
        setValue(id);
        onChange(id);
      }}
      models={models}
      loading={false}
      source="openai"
      error={null}
      onRefresh={onRefresh}
    />
  );
}

const active = () => {
  const list = screen.getByRole("listbox");
  return document.getElementById(list.getAttribute("aria-activedescendant") ?? "")?.textContent;
};

describe("model picker from the keyboard", () => {
  it("opens on the chosen model, moves with the arrows and picks with Enter", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(<Picker onChange={onChange} />);
    const trigger = screen.getByRole("button", { expanded: false });
    trigger.focus();
    await user.keyboard("{ArrowDown}");
    expect(screen.getByRole("listbox")).toHaveFocus();
    expect(active()).toContain("gpt-4o");
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(active()).toContain("o3"); // the last stays the last
    await user.keyboard("{Home}");
    expect(active()).toContain("gpt-4.1");
    await user.keyboard("{Enter}");
    expect(onChange).toHaveBeenCalledWith("gpt-4.1");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(trigger).toHaveFocus();
  });

  it("Escape closes without a change and gives focus back", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(<Picker onChange={onChange} />);
    const trigger = screen.getByRole("button", { expanded: false });
    trigger.focus();
    await user.keyboard("{Enter}");
    await user.keyboard("{ArrowUp}{Escape}");
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(trigger).toHaveFocus();
    expect(screen.getByText("gpt-4o")).toBeInTheDocument();
  });

  it("keeps Refresh in Tab's reach and closes once the focus leaves", async () => {
    const user = userEvent.setup();
    const onRefresh = vi.fn();
    render(
      <>
        <Picker onChange={() => {}} onRefresh={onRefresh} />
        <button type="button">after</button>
      </>,
    );
    screen.getByRole("button", { expanded: false }).focus();
    await user.keyboard("{ArrowDown}");
    await user.tab({ shift: true });
    const refresh = screen.getByRole("button", { name: "Refresh" });
    expect(refresh).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(onRefresh).toHaveBeenCalledOnce();
    await user.tab();
    expect(screen.getByRole("listbox")).toHaveFocus();
    await user.tab();
    expect(screen.getByRole("button", { name: "after" })).toHaveFocus();
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
