"""The memory search in Python with sqlite3 and numpy, on the database the C++
benchmark wrote: the same scoring (cosine over float32 vectors, word overlap,
substring match), the same sort and cut. Prints the mean milliseconds per
search as JSON, and writes the hits beside the C++ ones for comparison."""

import json
import sqlite3
import sys
import time
from pathlib import Path

import numpy as np


def tokens(text):
    lowered = "".join(ch.lower() if ch.isalnum() else " " for ch in text)
    return {t for t in lowered.split() if len(t) > 2}


def token_overlap(query, text):
    q = tokens(query)
    if not q:
        return 0.0
    t = tokens(text)
    if not t:
        return 0.0
    return len(q & t) / len(q)


def cosine(a, b):
    a = np.asarray(a, dtype=np.float32)
    b = np.asarray(b, dtype=np.float32)
    denom = float(np.linalg.norm(a) * np.linalg.norm(b))
    if denom <= 1e-12:
        return 0.0
    return float(np.dot(a, b) / denom)


def search(conn, query, qvec, top_k=6, min_score=0.25):
    q = query.strip()
    if not q:
        return []
    rows = conn.execute("SELECT * FROM memories").fetchall()
    ql = q.lower()
    scored = []
    for row in rows:
        score = 0.0
        blob = row["embedding"]
        if qvec is not None and blob is not None:
            vec = np.frombuffer(blob, dtype="<f4", count=len(blob) // 4)
            if vec.shape == qvec.shape:
                score = cosine(qvec, vec)
        ov = token_overlap(q, f"{row['kind']} {row['content']}")
        if ov > 0:
            score = max(score, 0.2 + 0.6 * ov)
        if ql in row["content"].lower() or ql in row["kind"].lower():
            score = max(score, 0.55)
        if score >= min_score:
            item = {
                "id": row["id"],
                "kind": row["kind"],
                "content": row["content"],
                "metadata": json.loads(row["metadata"] or "{}"),
                "created_at": row["created_at"],
                "updated_at": row["updated_at"],
                "score": round(score, 4),
            }
            scored.append((score, item))
    scored.sort(key=lambda x: x[0], reverse=True)
    return [item for _, item in scored[:top_k]]


def main():
    folder = Path(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    conn = sqlite3.connect(folder / "agent_memory.db")
    conn.row_factory = sqlite3.Row
    query = (folder / "query.txt").read_text()
    qvec = np.frombuffer((folder / "query.f32").read_bytes(), dtype="<f4")
    hits = search(conn, query, qvec)  # warm the page cache
    start = time.perf_counter()
    for _ in range(runs):
        hits = search(conn, query, qvec)
    ms = (time.perf_counter() - start) / runs * 1000
    with open(folder / "py_result.txt", "w") as out:
        for h in hits:
            out.write(f"{h['id']} {h['score']!r}\n")
    print(json.dumps({"ms_per_search": ms, "hits": len(hits)}))


if __name__ == "__main__":
    main()
