"""The online step through the module: the switch, the address policy and the
second pass over fetched material. Every server here listens on 127.0.0.1."""
import datetime
import hashlib
import http.server
import ipaddress
import json
import ssl
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from quillmar_c2pa import _native
from containers import make_jpeg, segment
import ocsp
import signer
import updates
from claims import ingredient


def xmp_segment(uri):
    packet = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
              '<rdf:Description xmlns:dcterms="http://purl.org/dc/terms/" dcterms:provenance="%s"/>'
              '</rdf:RDF></x:xmpmeta>' % uri)
    return segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + packet.encode())


def linked_jpeg(uri):
    base = make_jpeg()
    return base[:2] + xmp_segment(uri) + base[2:]


class Server:
    """Answers each path from a table of (status, headers, body); records requests."""

    def __init__(self, routes, tls_context=None):
        self.routes = routes
        self.seen = []
        self.posted = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.seen.append((self.command, self.path, self.headers))
                self.do_reply()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.seen.append((self.command, self.path, self.headers))
                outer.posted.append(body)
                self.do_reply()

            def do_reply(self):
                status, headers, body = outer.routes.get(self.path, (404, {}, b""))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.timeout = 5
        if tls_context:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, path, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)


@pytest.fixture
def serve():
    servers = []

    def start(routes, tls_context=None):
        s = Server(routes, tls_context)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


@pytest.fixture(autouse=True)
def quiet_environment(monkeypatch, tmp_path):
    monkeypatch.delenv("QUILLMAR_C2PA_ONLINE", raising=False)
    monkeypatch.setenv("QUILLMAR_C2PA_TELEMETRY", "off")
    monkeypatch.setenv("QUILLMAR_C2PA_CONFIG_DIR", str(tmp_path))


def verify(asset, **options):
    return json.loads(_native.verify_bytes(asset, "image/jpeg", json.dumps(options)))


def manifest_for(asset):
    """A signed store whose data hash covers the whole asset, and its trust PEM."""
    pki = signer.make_pki("ES256")
    binding = ("c2pa.hash.data", "cbor", {"exclusions": [], "name": "jumbf manifest", "alg": "sha256",
                                          "hash": hashlib.sha256(asset).digest(), "pad": b""})
    store, _, _ = signer.sign_store(pki, signer.manifest_label(), [binding, signer.actions_assertion()])
    return store, pki.trust_pem


def test_remote_manifest_is_fetched_and_verified_in_a_second_pass(serve):
    server = serve({})
    asset = linked_jpeg(server.url("/m.c2pa"))
    store, trust_pem = manifest_for(asset)
    server.routes["/m.c2pa"] = (200, {"Content-Type": "application/c2pa"}, store)
    report = verify(asset, online=True, online_allow_private_networks=True, trust_pem=trust_pem)
    assert report["network"]["enabled"] is True
    assert report["network"]["requests"] == [{"purpose": "remote_manifest", "url": server.url("/m.c2pa"),
                                              "outcome": "fetched", "detail": f"{len(store)} bytes"}]
    assert [s[:2] for s in server.seen] == [("GET", "/m.c2pa")]
    headers = server.seen[0][2]
    assert headers["Accept"] == "application/c2pa" and headers["User-Agent"] == "quillmar-c2pa/1.1.0"
    codes = [e["code"] for e in report["validation_results"]["failure"]]
    assert "manifest.inaccessible" not in codes
    assert report["present"] is True
    assert "claimSignature.validated" in [e["code"] for e in report["validation_results"]["success"]]


@pytest.mark.parametrize("status, body, outcome, detail", [
    (404, b"", "failed", "the server answered HTTP 404"),
    # An empty store fails the second pass: the first report stands.
    (200, b"", "failed", "verification failed: manifest store is empty"),
])
def test_unusable_remote_manifest_keeps_the_first_report(serve, status, body, outcome, detail):
    server = serve({"/m.c2pa": (status, {}, body)})
    asset = linked_jpeg(server.url("/m.c2pa"))
    report = verify(asset, online=True, online_allow_private_networks=True)
    [record] = report["network"]["requests"]
    assert record["outcome"] == outcome and record["detail"].startswith(detail), record
    assert [e["code"] for e in report["validation_results"]["failure"]] == ["manifest.inaccessible"]


@pytest.mark.parametrize("scheme, detail", [
    ("http", "http is not allowed for this request; https is required"),
    ("https", ", a loopback address is not permitted"),
])
def test_loopback_and_plain_http_are_blocked_without_the_private_network_option(serve, scheme, detail):
    server = serve({"/m.c2pa": (200, {}, b"x")})
    report = verify(linked_jpeg(server.url("/m.c2pa", scheme)), online=True)
    [record] = report["network"]["requests"]
    assert record["outcome"] == "blocked"
    assert detail in record["detail"]
    assert server.seen == []


def test_redirects_are_followed_by_hand_and_limited(serve):
    routes = {f"/r{n}": (302, {"Location": f"/r{n - 1}"}, b"") for n in range(1, 6)}
    routes["/r0"] = (200, {}, b"not a store")
    server = serve(routes)
    report = verify(linked_jpeg(server.url("/r4")), online=True, online_allow_private_networks=True)
    [record] = report["network"]["requests"]
    assert record == {"purpose": "remote_manifest", "url": server.url("/r4"), "outcome": "blocked",
                      "detail": "more than 3 redirects"}
    assert [p for _, p, _ in server.seen] == ["/r4", "/r3", "/r2", "/r1"]


@pytest.mark.parametrize("value, enabled", [(" YeS ", True), ("off", False), ("sometimes", False), ("", False)])
def test_environment_switch(monkeypatch, value, enabled):
    monkeypatch.setenv("QUILLMAR_C2PA_ONLINE", value)
    # Nothing to fetch: the switch shows only in "enabled".
    assert verify(make_jpeg())["network"] == {"enabled": enabled, "needed": [], "requests": []}
    # The option wins over the variable.
    assert verify(make_jpeg(), online=False)["network"]["enabled"] is False


def test_online_off_lists_needs_without_requests(serve):
    server = serve({"/m.c2pa": (200, {}, b"x")})
    report = verify(linked_jpeg(server.url("/m.c2pa")), online_allow_private_networks=True)
    assert report["network"] == {"enabled": False, "needed": [{"kind": "remote_manifest",
                                                               "uri": server.url("/m.c2pa")}], "requests": []}
    assert server.seen == []


def test_tls_server_of_an_unknown_authority_is_refused(serve, tmp_path):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "loopback test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
            .sign(key, hashes.SHA256()))
    (tmp_path / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                         serialization.PrivateFormat.PKCS8,
                                                         serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tmp_path / "cert.pem", tmp_path / "key.pem")
    server = serve({"/m.c2pa": (200, {}, b"x")}, tls_context=ctx)
    report = verify(linked_jpeg(server.url("/m.c2pa", "https")), online=True, online_allow_private_networks=True)
    [record] = report["network"]["requests"]
    assert record["outcome"] == "failed", record
    assert server.seen == []


@pytest.mark.parametrize("answer, outcome, code", [
    ("good", "fetched", "signingCredential.ocsp.notRevoked"),
    (None, "failed", "signingCredential.ocsp.inaccessible"),  # unserved: marked unreachable for the second pass
])
def test_claim_signer_ocsp_over_plain_http(serve, answer, outcome, code):
    server = serve({})
    p = ocsp.make_ocsp_pki(url=server.url("/ocsp"))
    if answer:
        server.routes["/ocsp"] = (200, {"Content-Type": "application/ocsp-response"}, ocsp.response(p))
    signed = signer.sign_jpeg(pki=p)
    report = verify(signed.asset, online=True, online_allow_private_networks=True, trust_pem=p.trust_pem)
    leaf = ocsp.fingerprint(p.leaf)
    needs = [n for n in report["network"]["needed"] if n["kind"] == "ocsp"]
    assert needs and needs[0]["certificate_sha256"] == leaf and needs[0]["purpose"] == "claim_signer"
    records = [r for r in report["network"]["requests"] if r["url"] == server.url("/ocsp")]
    assert records and records[0]["purpose"] == "ocsp.claim_signer" and records[0]["outcome"] == outcome
    assert server.seen[0][0] == "POST" and server.seen[0][2]["Content-Type"] == "application/ocsp-request"
    assert server.posted[0][:1] == b"\x30"  # a DER OCSPRequest
    codes = [e["code"] for kind in ("success", "informational", "failure") for e in report["validation_results"][kind]]
    assert code in codes, codes


def signed_with_ingredient(ingredient_pki, active_pki):
    """An asset whose active manifest (signed by active_pki) has as parent a manifest signed by ingredient_pki,
    which recorded nothing against it."""
    oldest = updates.standard_jpeg(ingredient_pki)
    active, signature = updates.links(oldest.label, oldest.manifest, oldest.signature)
    parent = ingredient("parentOf", activeManifest=active, claimSignature=signature, **{"dc:title": "parent"},
                        validationResults={"activeManifest": {"success": [], "informational": [], "failure": []}})
    child = updates.standard_jpeg(active_pki, before=[oldest.manifest], extra=[("c2pa.ingredient.v3", parent)])
    return updates.embed(oldest.base, [oldest.manifest, child.manifest]), oldest.label


# With online checks on, every manifest's signer is asked about, the active one's first; a revoked ingredient
# signer is that ingredient's finding, in its delta, and counts as an ingredient's failures count; the active
# manifest's revocation stays what its own responder said.
@pytest.mark.parametrize("ingredient_answer, active_answer, strict, same_signer", [
    ("revoked", "good", False, False),
    ("revoked", "good", True, False),
    ("good", "revoked", False, False),
    ("revoked", "revoked", False, True),
])
def test_ingredient_signers_are_asked_online(serve, ingredient_answer, active_answer, strict, same_signer):
    server = serve({})
    active_pki = ocsp.make_ocsp_pki(url=server.url("/active"), slot=23)
    ingredient_pki = active_pki if same_signer else ocsp.make_ocsp_pki(url=server.url("/ingredient"), slot=24)
    server.routes["/active"] = (200, {}, ocsp.response(active_pki, status=active_answer))
    server.routes["/ingredient"] = (200, {}, ocsp.response(ingredient_pki, status=ingredient_answer))
    asset, ingredient_label = signed_with_ingredient(ingredient_pki, active_pki)
    options = dict(online_allow_private_networks=True, trust_pem=active_pki.trust_pem, strict_conformance=strict)

    offline = verify(asset, **options)
    assert [n["certificate_sha256"] for n in offline["network"]["needed"]] == [ocsp.fingerprint(active_pki.leaf)]

    report = verify(asset, online=True, **options)
    fingerprints = [ocsp.fingerprint(p.leaf) for p in (active_pki, ingredient_pki)]
    assert [n["certificate_sha256"] for n in report["network"]["needed"]] == list(dict.fromkeys(fingerprints))
    assert [(r["purpose"], r["outcome"]) for r in report["network"]["requests"]] == \
        [("ocsp.claim_signer", "fetched")] * (1 if same_signer else 2)
    assert len(server.posted) == (1 if same_signer else 2)

    results = report["manifest_report"]["validation_results"]
    own = [e["code"] for e in results["activeManifest"]["failure"] + results["activeManifest"]["success"]
           if e["code"].startswith("signingCredential.ocsp.")]
    assert own == ["signingCredential.ocsp.revoked" if active_answer == "revoked" else "signingCredential.ocsp.notRevoked"]
    revoked = [e for d in results.get("ingredientDeltas", []) for e in d["validationDeltas"]["failure"]
               if e["code"] == "signingCredential.ocsp.revoked"]
    if ingredient_answer != "revoked":
        assert revoked == []
        return
    (entry,) = revoked
    assert entry["url"] == "self#jumbf=/c2pa/%s/c2pa.signature" % ingredient_label
    assert entry["details"] == {"source": "online_ocsp"} and entry["counts"] is True
    failure = report["manifest_report"]["provenance_verdict"]["ingredient_failure"]
    assert (failure["code"], failure["url"], failure["ingredient"]) == (entry["code"], entry["url"], "parent")
    assert report["verdict"]["ok"] is False
