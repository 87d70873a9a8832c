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


def load_rows(conn):
    """Every row with its vector read into one float32 matrix (rows of another
    length or without a vector get a zero row and are scored by words only)."""
    rows = conn.execute("SELECT * FROM memories").fetchall()
    return rows, matrix_of(rows)


def texts_of(rows):
    """What the word scores read of each row: its tokens and its lowered
    content and kind."""
    return [
        (tokens(f"{row['kind']} {row['content']}"), row["content"].lower(), row["kind"].lower())
        for row in rows
    ]


def matrix_of(rows):
    dims = 0
    for row in rows:
        if row["embedding"] is not None:
            dims = len(row["embedding"]) // 4
            break
    blobs = [row["embedding"] for row in rows]
    if dims and all(b is not None and len(b) == dims * 4 for b in blobs):
        # Every row has a vector of one length: one join and one view.
        mat = np.frombuffer(b"".join(blobs), dtype="<f4").reshape(len(rows), dims)
        return mat, np.linalg.norm(mat, axis=1), np.ones(len(rows), dtype=bool)
    mat = np.zeros((len(rows), dims), dtype=np.float32)
    usable = np.zeros(len(rows), dtype=bool)
    for i, row in enumerate(rows):
        blob = row["embedding"]
        if blob is not None and len(blob) // 4 == dims:
            mat[i] = np.frombuffer(blob, dtype="<f4", count=dims)
            usable[i] = True
    norms = np.linalg.norm(mat, axis=1)
    return mat, norms, usable


def search_vectorised(rows, matrix, query, qvec, top_k=6, min_score=0.25, texts=None):
    """The same scores with the cosines of every row in one matrix product, as a
    competent numpy program computes them; with `texts`, the rows' tokens and
    lowered texts are taken as already made, as a program that holds the rows
    in memory keeps them."""
    q = query.strip()
    if not q:
        return []
    if texts is None:
        texts = texts_of(rows)
    qt = tokens(q)
    mat, norms, usable = matrix
    if qvec is not None and mat.shape[1] == qvec.shape[0]:
        denom = norms * np.float32(np.linalg.norm(qvec))
        dots = mat @ qvec
        with np.errstate(divide="ignore", invalid="ignore"):
            cos = np.where((denom > 1e-12) & usable, dots / denom, 0.0)
    else:
        cos = np.zeros(len(rows))
    ql = q.lower()
    scored = []
    for i, (row_tokens, content, kind) in enumerate(texts):
        score = float(cos[i])
        if qt and row_tokens:
            ov = len(qt & row_tokens) / len(qt)
            if ov > 0:
                score = max(score, 0.2 + 0.6 * ov)
        if ql in content or ql in kind:
            score = max(score, 0.55)
        if score >= min_score:
            scored.append((score, i))
    scored.sort(key=lambda x: x[0], reverse=True)
    out = []
    for score, i in scored[:top_k]:
        row = rows[i]
        out.append(
            {
                "id": row["id"],
                "kind": row["kind"],
                "content": row["content"],
                "metadata": json.loads(row["metadata"] or "{}"),
                "created_at": row["created_at"],
                "updated_at": row["updated_at"],
                "score": round(score, 4),
            }
        )
    return out


def timed(runs, fn):
    fn()  # warm the page cache
    start = time.perf_counter()
    for _ in range(runs):
        hits = fn()
    return (time.perf_counter() - start) / runs * 1000, hits


def main():
    folder = Path(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    conn = sqlite3.connect(folder / "agent_memory.db")
    conn.row_factory = sqlite3.Row
    query = (folder / "query.txt").read_text()
    qvec = np.frombuffer((folder / "query.f32").read_bytes(), dtype="<f4")
    ms, hits = timed(runs, lambda: search(conn, query, qvec))
    # Vectorised, reading the same file at every search.
    vec_ms, vec_hits = timed(
        runs, lambda: search_vectorised(*load_rows(conn), query, qvec)
    )
    # Vectorised with the rows, their words and the matrix already in memory.
    rows, matrix = load_rows(conn)
    texts = texts_of(rows)
    mem_ms, mem_hits = timed(
        runs, lambda: search_vectorised(rows, matrix, query, qvec, texts=texts)
    )
    with open(folder / "py_result.txt", "w") as out:
        for h in hits:
            out.write(f"{h['id']} {h['score']!r}\n")
    same = all(
        [(h["id"], h["score"]) for h in other] == [(h["id"], h["score"]) for h in hits]
        for other in (vec_hits, mem_hits)
    )
    print(
        json.dumps(
            {
                "ms_per_search": ms,
                "vectorised_ms_per_search": vec_ms,
                "in_memory_ms_per_search": mem_ms,
                "forms_agree": same,
                "hits": len(hits),
            }
        )
    )


if __name__ == "__main__":
    main()
