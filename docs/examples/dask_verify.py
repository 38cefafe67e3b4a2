"""Verify many files on a Dask cluster; the reports and errors come back in the order of the paths.

Each task verifies a slice of the paths with `quillmar_c2pa.verify_many` on its worker's threads (a
verification releases the interpreter lock). What comes back for each path, a `Report` or an `Error`,
pickles with all it holds, so the client reads it as it would one of a local run. The paths must be
readable where the workers run; give trust anchors as bytes rather than as paths for the same reason.

    pip install "quillmar-c2pa[dask]"
    python docs/examples/dask_verify.py photos/*.jpg                          # a local cluster
    python docs/examples/dask_verify.py tcp://scheduler:8786 photos/*.jpg     # one already running
"""

import sys

import quillmar_c2pa


def verify_slice(paths, keywords):
    """On a worker: (path, Report or Error) for each path, with the keywords of `verify_many`."""
    return list(quillmar_c2pa.verify_many(paths, **keywords))


def verify_on(client, paths, per_task=64, **keywords):
    """(path, Report or Error) for each path, in order, verified on the client's cluster `per_task` paths
    to a task."""
    paths = list(paths)
    futures = [client.submit(verify_slice, paths[i:i + per_task], keywords, pure=False)
               for i in range(0, len(paths), per_task)]
    for future in futures:
        yield from future.result()
        future.release()


def main(argv):
    from dask.distributed import Client, LocalCluster

    address = argv[0] if argv and "://" in argv[0] else None
    paths = argv[1:] if address else argv
    cluster = None if address else LocalCluster(processes=True)
    worst = 0
    with Client(address or cluster) as client:
        for path, outcome in verify_on(client, paths):
            if isinstance(outcome, quillmar_c2pa.Error):
                print("%s: error: %s" % (path, outcome), file=sys.stderr)
                worst = 2
            else:
                print(outcome.summary)
                worst = max(worst, 0 if outcome.ok else 1)
    if cluster is not None:
        cluster.close()
    return worst


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
