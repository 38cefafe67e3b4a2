"""At scale on an engine people run: the verify functions, the Report and every error pickle whole, and
`verify_many` inside a local Dask cluster of worker processes gives what a local run gives (the example
in docs/examples/dask_verify.py, run as it stands)."""

import importlib.util
import os
import pickle

import pytest

import quillmar_c2pa as q
from conftest import ROOT, SAMPLES
from containers import jpeg_store

ROOT_PEM = os.path.join(SAMPLES, "sample-root.pem")
KEYWORDS = dict(trust=open(ROOT_PEM, "rb").read(), validation_time="2025-06-01T00:00:00Z", online=False,
                options={"telemetry": {"enabled": False}})


def sources(tmp_path):
    """The sample folder, a manifest store alone (which vouches for no asset), and the sources that give
    errors: a path that is not there, an empty file."""
    (tmp_path / "empty.jpg").write_bytes(b"")
    with open(os.path.join(SAMPLES, "signed.jpg"), "rb") as f:
        (tmp_path / "photo.c2pa").write_bytes(jpeg_store(f.read()))
    found = sorted(os.path.join(SAMPLES, name) for name in os.listdir(SAMPLES))
    return found + [str(tmp_path / "photo.c2pa"), str(tmp_path / "gone.jpg"), str(tmp_path / "empty.jpg")]


def same(a, b):
    """Two outcomes alike: the same report, or an error of the same type with the same text and fields."""
    if isinstance(a, q.Report):
        return isinstance(b, q.Report) and (a.json, a.summary, a.name, a.notes) == (b.json, b.summary, b.name, b.notes)
    fields = lambda e: [getattr(e, name) for name in type(e).fields]  # noqa: E731
    return type(a) is type(b) and (str(a), a.message, fields(a)) == (str(b), b.message, fields(b))


def test_verify_reports_and_errors_pickle_whole(tmp_path):
    assert pickle.loads(pickle.dumps(q.verify)) is q.verify
    assert pickle.loads(pickle.dumps(q.verify_many)) is q.verify_many
    outcomes = [o for _, o in q.verify_many(sources(tmp_path), **KEYWORDS)]
    kinds = [type(o) for o in outcomes]
    assert q.Report in kinds and q.UnreadableAsset in kinds and q.VerificationError in kinds
    for outcome in outcomes:
        back = pickle.loads(pickle.dumps(outcome))
        assert same(outcome, back), outcome
    report = next(o for o in outcomes if isinstance(o, q.Report) and o.present)
    back = pickle.loads(pickle.dumps(report))
    assert (back.raw, back.ok, back.state) == (report.raw, report.ok, report.state)


def load_example():
    # Not put in sys.modules: its functions then travel to the workers by value, as a script's do.
    path = os.path.join(ROOT, "docs", "examples", "dask_verify.py")
    spec = importlib.util.spec_from_file_location("dask_verify_example", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_verify_many_on_a_local_dask_cluster_matches_a_local_run(tmp_path):
    pytest.importorskip("distributed", reason="the dask extra is not installed: pip install 'quillmar-c2pa[dask]'")
    from dask.distributed import Client, LocalCluster

    paths = sources(tmp_path)
    local = list(q.verify_many(paths, **KEYWORDS))
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                      dashboard_address=None, worker_dashboard_address=None) as cluster, Client(cluster) as client:
        remote = list(load_example().verify_on(client, paths, per_task=3, **KEYWORDS))
        workers = client.run(os.getpid)
    assert len(set(workers.values()) - {os.getpid()}) == 2  # two processes of their own did the work
    assert [p for p, _ in remote] == [p for p, _ in local] == paths
    for (path, there), (_, here) in zip(remote, local):
        assert same(there, here), path
    # A store alone is not taken for an asset it vouches for, on a worker as here.
    alone = remote[-3][1]
    assert (alone.state, alone.ok, alone.verdict.reasons[0].code) == ("Trusted", False,
                                                                      "com.quillmar.hardBinding.notChecked")
    gone = remote[-2][1]
    assert isinstance(gone, q.UnreadableAsset) and isinstance(gone, OSError)
    assert (gone.errno, gone.filename) == (2, paths[-2])
