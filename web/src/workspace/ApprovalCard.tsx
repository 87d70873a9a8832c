import type { Approval } from "../api/types";
import { describeApproval } from "./format";
import * as T from "./texts";

export function ApprovalCard({
  approval,
  busy,
  onAnswer,
}: {
  approval: Approval;
  busy: boolean;
  onAnswer: (id: string, approve: boolean) => void;
}) {
  const { title, lines } = describeApproval(approval.tool_name, approval.arguments);
  const id = String(approval.id ?? "");
  return (
    <article className="approval">
      <h3>{title}</h3>
      <dl className="approval-lines">
        {lines.map((line, index) => (
          <div key={`${line.label}-${index}`}>
            <dt>{line.label}</dt>
            <dd>{line.value}</dd>
          </div>
        ))}
      </dl>
      <div className="row">
        <button type="button" disabled={busy} onClick={() => onAnswer(id, true)}>
          {T.APPROVE}
        </button>
        <button type="button" className="ghost" disabled={busy} onClick={() => onAnswer(id, false)}>
          {T.REJECT}
        </button>
      </div>
    </article>
  );
}
