"""Integration tests of the dev backend: the real server runs as a subprocess on 127.0.0.1."""

import base64
import hashlib
import hmac
import http.client
import importlib.util
import json
import os
import re
import select
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "merlon_devbackend.py")
SHIPPED_SEED = os.path.join(os.path.dirname(HERE), "seed_users.json")
SEED = None  # the shipped accounts with cheap hashes, made by setUpModule

ANON = "test-anon-key-123"
ADMIN = "test-admin-token-456"
DEMO = ("demo@merlon.test", "merlon-demo-2026")
OTHER = ("other@merlon.test", "merlon-other-2026")
# As the hosted service writes them: the fraction's trailing zeros trimmed, none on a whole second.
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,5}[1-9])?Z$")
REFRESH = "/auth/v1/token?grant_type=refresh_token"
VERSION = {"X-Supabase-Api-Version": "2024-01-01"}
START_DEADLINE = 30.0


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def setUpModule():
    # Same accounts as the shipped seed, hashed with few iterations so that the many
    # sign-ins below stay quick. One test signs in against the shipped seed itself.
    global SEED, _seed_dir
    module = load_module()
    passwords = {DEMO[0]: DEMO[1], OTHER[0]: OTHER[1]}
    users = read_json(SHIPPED_SEED)
    for user in users:
        user["password_hash"] = module.hash_password(passwords[user["email"]], 1000)
    _seed_dir = tempfile.mkdtemp(prefix="merlon-devbackend-seed-")
    SEED = os.path.join(_seed_dir, "seed.json")
    with open(SEED, "w", encoding="utf-8") as f:
        json.dump(users, f)


def tearDownModule():
    shutil.rmtree(_seed_dir, ignore_errors=True)


def load_module():
    module_spec = importlib.util.spec_from_file_location("merlon_devbackend", SCRIPT)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def wg_key(fill=None):
    raw = bytes([fill]) * 32 if fill is not None else os.urandom(32)
    return base64.b64encode(raw).decode()


def b64url_json(part):
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


class FakeUapi:
    """A unix socket speaking the WireGuard UAPI set=1 protocol; records each request."""

    def __init__(self, path, errno=0):
        self.path = path
        self.errno = errno
        self.requests = []
        fake = self

        class H(socketserver.StreamRequestHandler):
            def handle(self):
                lines = []
                while True:
                    line = self.rfile.readline()
                    if not line:
                        return
                    line = line.decode().rstrip("\n")
                    if line == "":
                        fake.requests.append(lines)
                        self.wfile.write(b"errno=%d\n\n" % fake.errno)
                        lines = []
                        continue
                    lines.append(line)

        self.server = socketserver.ThreadingUnixStreamServer(path, H)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Backend:
    """One run of the dev backend as a subprocess."""

    def __init__(self, data_dir, log_path, extra=(), admin=True, seed=None):
        self.log = open(log_path, "ab")
        cmd = [sys.executable, SCRIPT, "--port", "0", "--anon-key", ANON, "--seed", seed or SEED,
               "--data-dir", data_dir, *(["--admin-token", ADMIN] if admin else []), *extra]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log)
        self.port = self._wait_ready()

    def _wait_ready(self):
        fd = self.proc.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], START_DEADLINE)
        line = self.proc.stdout.readline().decode() if ready else ""
        m = re.fullmatch(r"READY port=(\d+)\n", line)
        if not m:
            self.stop()
            raise AssertionError("dev backend did not start: %r" % line)
        return int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()

    def request(self, method, path, body=None, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
            hdrs = dict(headers or {})
            if data is not None:
                hdrs.setdefault("content-type", "application/json")
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            payload = resp.read()
            return resp.status, resp.getheader("content-type"), payload
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None, raw=None):
        status, ctype, payload = self.request(method, path, body, headers, raw)
        return status, (json.loads(payload) if payload else None)

    # auth helpers
    def auth(self, method, path, body=None, token=None, apikey=ANON):
        headers = {}
        if apikey is not None:
            headers["apikey"] = apikey
        if token is not None:
            headers["authorization"] = "Bearer " + token
        return self.json(method, path, body, headers)

    def sign_in(self, who=DEMO):
        status, session = self.auth("POST", "/auth/v1/token?grant_type=password",
                                    {"email": who[0], "password": who[1]})
        assert status == 200, (status, session)
        return session

    def admin(self, path, body=None):
        return self.json("POST", path, body if body is not None else {}, {"x-dev-admin": ADMIN})

    def register(self, token, body):
        headers = {"authorization": "Bearer " + token} if token is not None else {}
        return self.json("POST", "/devices", body, headers)


class BackendTestCase(unittest.TestCase):
    extra_args = ()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="merlon-devbackend-test-")
        self.data_dir = os.path.join(self.tmp, "data")
        self.log_path = os.path.join(self.tmp, "server.log")
        self.backends = []
        self.backend = self.start()

    def start(self, extra=None):
        b = Backend(self.data_dir, self.log_path, self.extra_args if extra is None else extra)
        self.backends.append(b)
        return b

    def restart(self, extra=None):
        self.backend.stop()
        self.backend = self.start(extra)
        return self.backend

    def tearDown(self):
        for b in self.backends:
            b.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class AuthTests(BackendTestCase):
    def test_password_sign_in_answers_a_session(self):
        seed = {u["email"]: u for u in read_json(SEED)}
        for who in (DEMO, OTHER):
            with self.subTest(who=who[0]):
                s = self.backend.sign_in(who)
                self.assertEqual(s["token_type"], "bearer")
                self.assertEqual(s["expires_in"], 3600)
                self.assertIsInstance(s["expires_at"], int)
                self.assertTrue(s["refresh_token"])
                user = s["user"]
                self.assertEqual(user["id"], seed[who[0]]["id"])
                self.assertEqual(user["email"], who[0])
                self.assertEqual(user["aud"], "authenticated")
                self.assertEqual(user["role"], "authenticated")
                self.assertEqual(user["created_at"], seed[who[0]]["created_at"])
                self.assertRegex(user["last_sign_in_at"], TIMESTAMP)
                self.assertNotEqual(user["last_sign_in_at"], seed[who[0]].get("last_sign_in_at"))
                header, payload, _ = s["access_token"].split(".")
                self.assertEqual(b64url_json(header), {"alg": "HS256", "typ": "JWT"})
                claims = b64url_json(payload)
                self.assertEqual(claims["sub"], user["id"])
                self.assertEqual(claims["email"], who[0])
                self.assertEqual(claims["role"], "authenticated")
                self.assertEqual(claims["exp"], s["expires_at"])
                self.assertEqual(claims["exp"] - claims["iat"], 3600)
                self.assertTrue(claims["session_id"])

    def test_shipped_demo_accounts_sign_in(self):
        self.backend.stop()
        self.backend = Backend(self.data_dir, self.log_path, seed=SHIPPED_SEED)
        self.backends.append(self.backend)
        seed = {u["email"]: u for u in read_json(SHIPPED_SEED)}
        self.assertIsNone(seed[OTHER[0]].get("last_sign_in_at"))
        for who in (DEMO, OTHER):
            with self.subTest(who[0]):
                self.assertEqual(self.backend.sign_in(who)["user"]["id"], seed[who[0]]["id"])
                status, _ = self.backend.auth("POST", "/auth/v1/token?grant_type=password",
                                              {"email": who[0], "password": who[1] + "x"})
                self.assertEqual(status, 400)

    def test_access_token_is_signed_with_the_secret_file(self):
        secret_path = os.path.join(self.tmp, "secret")
        with open(secret_path, "w") as f:
            f.write("s" * 40 + "\n")
        b = self.restart(["--jwt-secret-file", secret_path])
        header, payload, signature = b.sign_in()["access_token"].split(".")
        expected = hmac.new(b"s" * 40, (header + "." + payload).encode(), hashlib.sha256).digest()
        self.assertEqual(base64.urlsafe_b64encode(expected).rstrip(b"=").decode(), signature)

    def test_generated_secret_is_private_to_the_owner(self):
        mode = os.stat(os.path.join(self.data_dir, "jwt_secret")).st_mode & 0o777
        self.assertEqual(mode, 0o600)

    def test_refused_sign_in(self):
        cases = [
            ("wrong password", {"email": DEMO[0], "password": "nope"}, None, "invalid_credentials",
             "Invalid login credentials"),
            ("unknown user", {"email": "who@merlon.test", "password": DEMO[1]}, None, "invalid_credentials",
             "Invalid login credentials"),
            ("other user's password", {"email": DEMO[0], "password": OTHER[1]}, None, "invalid_credentials",
             "Invalid login credentials"),
            ("not json", None, b"{email", "bad_json", None),
            ("json array", None, b"[]", "bad_json", None),
            ("missing password", {"email": DEMO[0]}, None, "validation_failed", None),
            ("email not a string", {"email": 5, "password": "x"}, None, "validation_failed", None),
        ]
        for label, body, raw, code, msg in cases:
            with self.subTest(label):
                status, answer = self.backend.json(
                    "POST", "/auth/v1/token?grant_type=password", body, {"apikey": ANON}, raw)
                self.assertEqual(status, 400)
                self.assertEqual(answer["code"], 400)
                self.assertEqual(answer["error_code"], code)
                self.assertTrue(answer["msg"])
                if msg:
                    self.assertEqual(answer["msg"], msg)

    def test_email_is_case_insensitive(self):
        s = self.backend.sign_in(("Demo@Merlon.TEST", DEMO[1]))
        self.assertEqual(s["user"]["email"], DEMO[0])

    def test_apikey_is_required(self):
        token = self.backend.sign_in()["access_token"]
        requests = [
            ("POST", "/auth/v1/token?grant_type=password", {"email": DEMO[0], "password": DEMO[1]}),
            ("GET", "/auth/v1/user", None),
            ("POST", "/auth/v1/logout?scope=global", None),
            ("GET", "/auth/v1/nowhere", None),
        ]
        for method, path, body in requests:
            for key, message in ((None, "No API key found in request"), ("wrong", "Invalid API key"),
                                 ("", "Invalid API key")):
                with self.subTest(path=path, key=key):
                    status, answer = self.backend.auth(method, path, body, token=token, apikey=key)
                    self.assertEqual(status, 401)
                    self.assertEqual(answer, {"message": message})
        # the refused calls changed nothing: the token still works
        self.assertEqual(self.backend.auth("GET", "/auth/v1/user", token=token)[0], 200)

    def test_refresh_tokens_rotate(self):
        first = self.backend.sign_in()
        status, second = self.backend.auth("POST", "/auth/v1/token?grant_type=refresh_token",
                                           {"refresh_token": first["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertNotEqual(second["access_token"], first["access_token"])
        self.assertEqual(second["user"]["id"], first["user"]["id"])
        self.assertEqual(second["user"]["last_sign_in_at"], first["user"]["last_sign_in_at"])
        self.assertEqual(self.backend.auth("GET", "/auth/v1/user", token=second["access_token"])[0], 200)
        for label, token in (("unknown", "abc"), ("empty", "")):
            with self.subTest(label):
                status, answer = self.backend.auth("POST", "/auth/v1/token?grant_type=refresh_token",
                                                   {"refresh_token": token})
                self.assertEqual(status, 400)
                if label == "empty":
                    self.assertEqual(answer["error_code"], "validation_failed")
                else:
                    self.assertEqual(answer, {"code": 400, "error_code": "refresh_token_not_found",
                                              "msg": "Invalid Refresh Token: Refresh Token Not Found"})
        status, third = self.backend.auth("POST", "/auth/v1/token?grant_type=refresh_token",
                                          {"refresh_token": second["refresh_token"]})
        self.assertEqual(status, 200)

    def test_unknown_grant_type(self):
        status, answer = self.backend.auth("POST", "/auth/v1/token?grant_type=magic", {})
        self.assertEqual(status, 400)
        self.assertEqual(answer["error_code"], "validation_failed")

    def test_expire_all_expires_issued_tokens_only(self):
        s = self.backend.sign_in()
        self.assertEqual(self.backend.auth("GET", "/auth/v1/user", token=s["access_token"])[0], 200)
        self.assertEqual(self.backend.admin("/_dev/expire-all")[0], 200)
        status, answer = self.backend.auth("GET", "/auth/v1/user", token=s["access_token"])
        self.assertEqual(status, 403)
        self.assertEqual(answer["error_code"], "bad_jwt")
        self.assertTrue(answer["msg"].startswith("invalid JWT: "))
        self.assertIn("expired", answer["msg"])
        # the session itself lives on: a refresh gives a working token
        status, fresh = self.backend.auth("POST", "/auth/v1/token?grant_type=refresh_token",
                                          {"refresh_token": s["refresh_token"]})
        self.assertEqual(status, 200)
        self.assertEqual(self.backend.auth("GET", "/auth/v1/user", token=fresh["access_token"])[0], 200)

    def test_user_refuses_bad_tokens(self):
        good = self.backend.sign_in()["access_token"]
        header, payload, _ = good.split(".")
        forged_sig = base64.urlsafe_b64encode(
            hmac.new(b"x" * 40, (header + "." + payload).encode(), hashlib.sha256).digest()).rstrip(b"=").decode()
        none_header = base64.urlsafe_b64encode(b'{"alg":"none","typ":"JWT"}').rstrip(b"=").decode()
        claims = b64url_json(payload)
        claims["sub"] = read_json(SEED)[1]["id"]
        other_payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
        # A token is malformed, badly signed or expired: 403 bad_jwt, on /user and /logout alike.
        cases = [
            ("garbage", "garbage", 403, "bad_jwt"),
            ("other secret", header + "." + payload + "." + forged_sig, 403, "bad_jwt"),
            ("alg none", none_header + "." + payload + ".", 403, "bad_jwt"),
            ("changed claims", header + "." + other_payload + "." + good.split(".")[2], 403, "bad_jwt"),
            ("no token", None, 401, "no_authorization"),
        ]
        for label, token, expected, code in cases:
            for method, path in (("GET", "/auth/v1/user"), ("POST", "/auth/v1/logout")):
                with self.subTest(label, path=path):
                    status, answer = self.backend.auth(method, path, token=token)
                    self.assertEqual(status, expected)
                    self.assertEqual(answer["code"], expected)
                    self.assertEqual(answer["error_code"], code)
        status, user = self.backend.auth("GET", "/auth/v1/user", token=good)
        self.assertEqual(status, 200)
        self.assertEqual(user["email"], DEMO[0])


class ExpiryTests(BackendTestCase):
    extra_args = ("--access-token-ttl", "1")

    def test_token_expires_after_its_lifetime(self):
        s = self.backend.sign_in()
        self.assertEqual(s["expires_in"], 1)
        while time.time() < s["expires_at"] + 0.2:
            time.sleep(0.1)
        status, answer = self.backend.auth("GET", "/auth/v1/user", token=s["access_token"])
        self.assertEqual(status, 403)
        self.assertEqual(answer["error_code"], "bad_jwt")
        self.assertEqual(self.backend.register(s["access_token"], {"name": "n", "public_key": wg_key()})[0], 401)


class LogoutTests(BackendTestCase):
    def refresh_ok(self, session):
        status, _ = self.backend.auth("POST", "/auth/v1/token?grant_type=refresh_token",
                                      {"refresh_token": session["refresh_token"]})
        return status == 200

    def test_logout_scopes(self):
        # (scope, first session still refreshable, second session still refreshable)
        cases = [("global", False, False), ("local", False, True), ("others", True, False), (None, False, False)]
        for scope, first_alive, second_alive in cases:
            with self.subTest(scope=scope):
                a, b = self.backend.sign_in(), self.backend.sign_in()
                other = self.backend.sign_in(OTHER)
                path = "/auth/v1/logout" + ("?scope=" + scope if scope else "")
                status, ctype, payload = self.backend.request(
                    "POST", path, headers={"apikey": ANON, "authorization": "Bearer " + a["access_token"]})
                self.assertEqual(status, 204)
                self.assertEqual(payload, b"")
                self.assertEqual(self.refresh_ok(a), first_alive)
                self.assertEqual(self.refresh_ok(b), second_alive)
                self.assertTrue(self.refresh_ok(other))

    def test_token_of_an_ended_session_is_refused(self):
        s = self.backend.sign_in()
        self.assertEqual(self.backend.auth("POST", "/auth/v1/logout?scope=local", token=s["access_token"])[0], 204)
        for method, path in (("GET", "/auth/v1/user"), ("POST", "/auth/v1/logout")):
            with self.subTest(path):
                status, answer = self.backend.auth(method, path, token=s["access_token"])
                self.assertEqual(status, 403)
                self.assertEqual(answer, {"code": 403, "error_code": "session_not_found",
                                          "msg": "Session from session_id claim in JWT does not exist"})
        self.assertEqual(self.backend.register(s["access_token"], {"name": "n", "public_key": wg_key()})[0], 401)

    def test_logout_refuses_bad_scope_and_bad_token(self):
        token = self.backend.sign_in()["access_token"]
        self.assertEqual(self.backend.auth("POST", "/auth/v1/logout?scope=all", token=token)[0], 400)
        self.assertEqual(self.backend.auth("POST", "/auth/v1/logout", token="x.y.z")[0], 403)
        self.assertEqual(self.backend.auth("POST", "/auth/v1/logout")[0], 401)



class RefreshReuseTests(BackendTestCase):
    """Rotation as the hosted service has it, with no reuse interval."""
    extra_args = ("--refresh-token-reuse-interval", "0")

    def refresh(self, token, headers=None):
        return self.backend.json("POST", REFRESH, {"refresh_token": token}, {"apikey": ANON, **(headers or {})})

    def test_parent_token_gives_the_active_session(self):
        first = self.backend.sign_in()
        status, second = self.refresh(first["refresh_token"])
        self.assertEqual(status, 200)
        # The client lost the answer and tries again with the token just rotated.
        status, again = self.refresh(first["refresh_token"])
        self.assertEqual(status, 200)
        self.assertEqual(again["refresh_token"], second["refresh_token"])
        self.assertNotEqual(again["access_token"], second["access_token"])
        self.assertEqual(self.backend.auth("GET", "/auth/v1/user", token=again["access_token"])[0], 200)
        # The session goes on from the active token.
        status, third = self.refresh(second["refresh_token"])
        self.assertEqual(status, 200)
        self.assertNotEqual(third["refresh_token"], second["refresh_token"])

    def test_older_revoked_token_revokes_the_whole_session(self):
        first = self.backend.sign_in()
        bystander = self.backend.sign_in()
        second = self.refresh(first["refresh_token"])[1]
        third = self.refresh(second["refresh_token"])[1]
        used = {"code": 400, "error_code": "refresh_token_already_used", "msg": "Invalid Refresh Token: Already Used"}
        self.assertEqual(self.refresh(first["refresh_token"]), (400, used))
        # Every token of that session is refused from now on, the active one included.
        for label, token in (("active", third["refresh_token"]), ("parent", second["refresh_token"])):
            with self.subTest(label):
                self.assertEqual(self.refresh(token), (400, used))
        status, answer = self.backend.auth("GET", "/auth/v1/user", token=third["access_token"])
        self.assertEqual((status, answer["error_code"]), (403, "session_not_found"))
        # Another session of the same user lives on.
        self.assertEqual(self.refresh(bystander["refresh_token"])[0], 200)
        # Versioned form of the same refusal.
        self.assertEqual(self.refresh(first["refresh_token"], VERSION),
                         (400, {"code": "refresh_token_already_used", "message": "Invalid Refresh Token: Already Used"}))

    def test_rotation_survives_a_restart(self):
        first = self.backend.sign_in()
        second = self.refresh(first["refresh_token"])[1]
        self.restart()
        status, again = self.refresh(first["refresh_token"])
        self.assertEqual((status, again["refresh_token"]), (200, second["refresh_token"]))


class ReuseIntervalTests(BackendTestCase):
    """The default reuse interval (10 s): any revoked token of the session gives the active one."""

    def test_revoked_token_within_the_interval_gives_the_active_session(self):
        first = self.backend.sign_in()
        refresh = lambda token: self.backend.auth("POST", REFRESH, {"refresh_token": token})
        second = refresh(first["refresh_token"])[1]
        third = refresh(second["refresh_token"])[1]
        status, again = refresh(first["refresh_token"])
        self.assertEqual((status, again["refresh_token"]), (200, third["refresh_token"]))
        self.assertEqual(refresh(third["refresh_token"])[0], 200)


class ApiVersionTests(BackendTestCase):
    def test_errors_take_the_form_the_request_asks_for(self):
        token = self.backend.sign_in()["access_token"]
        bad_sign_in = ("POST", "/auth/v1/token?grant_type=password", {"email": DEMO[0], "password": "x"})
        cases = [
            ("wrong password", bad_sign_in, None, 400, "invalid_credentials", "Invalid login credentials"),
            ("unknown refresh token", ("POST", REFRESH, {"refresh_token": "abc"}), None, 400,
             "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"),
            ("bad jwt", ("GET", "/auth/v1/user", None), "x.y.z", 403, "bad_jwt", None),
            ("no token", ("GET", "/auth/v1/user", None), None, 401, "no_authorization", None),
        ]
        for label, (method, path, body), bearer, status, code, msg in cases:
            for versioned in (False, True):
                with self.subTest(label, versioned=versioned):
                    headers = {"apikey": ANON, **(VERSION if versioned else {})}
                    if bearer:
                        headers["authorization"] = "Bearer " + bearer
                    got, _, payload = self.backend.request(method, path, body, headers)
                    answer = json.loads(payload)
                    self.assertEqual(got, status)
                    if versioned:
                        self.assertEqual(set(answer), {"code", "message"})
                        self.assertEqual(answer["code"], code)
                        text = answer["message"]
                    else:
                        self.assertEqual(set(answer), {"code", "error_code", "msg"})
                        self.assertEqual((answer["code"], answer["error_code"]), (status, code))
                        text = answer["msg"]
                    if msg:
                        self.assertEqual(text, msg)
        self.assertEqual(self.backend.auth("GET", "/auth/v1/user", token=token)[0], 200)

    def test_the_version_header_is_echoed(self):
        for label, headers, echoed in (("asked", VERSION, "2024-01-01"), ("later date", {"X-Supabase-Api-Version": "2025-06-01"}, "2024-01-01"),
                                       ("not asked", {}, None)):
            with self.subTest(label):
                conn = http.client.HTTPConnection("127.0.0.1", self.backend.port, timeout=10)
                try:
                    conn.request("POST", "/auth/v1/token?grant_type=password",
                                 body=json.dumps({"email": DEMO[0], "password": DEMO[1]}),
                                 headers={"apikey": ANON, "Content-Type": "application/json", **headers})
                    response = conn.getresponse()
                    response.read()
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.getheader("X-Supabase-Api-Version"), echoed)
                finally:
                    conn.close()


class TimestampTests(unittest.TestCase):
    def test_fractions_are_trimmed_as_the_service_writes_them(self):
        import datetime
        module = load_module()
        base = datetime.datetime(2026, 12, 15, 2, 46, 54, tzinfo=datetime.timezone.utc)
        for micro, expected in ((123456, "2026-12-15T02:46:54.123456Z"), (120000, "2026-12-15T02:46:54.12Z"),
                                (100, "2026-12-15T02:46:54.0001Z"), (0, "2026-12-15T02:46:54Z")):
            with self.subTest(micro):
                text = module.format_timestamp(base.replace(microsecond=micro))
                self.assertEqual(text, expected)
                self.assertRegex(text, TIMESTAMP)


class FaultTests(BackendTestCase):
    SIGN_IN = "/auth/v1/token?grant_type=password"

    def sign_in_raw(self):
        return self.backend.request("POST", self.SIGN_IN, {"email": DEMO[0], "password": DEMO[1]},
                                    {"apikey": ANON})

    def test_each_fault_mode(self):
        cases = [
            ({"mode": "status_500_text"}, 500, "text/plain", b"upstream exploded"),
            ({"mode": "status_500_text", "status": 503}, 503, "text/plain", b"upstream exploded"),
            ({"mode": "empty"}, 502, None, b""),
            ({"mode": "empty", "status": 400}, 400, None, b""),
            ({"mode": "undecodable"}, 400, "application/json", None),
            ({"mode": "error_shape_message", "message": "Email not confirmed"}, 400, "application/json",
             {"code": "invalid_credentials", "message": "Email not confirmed"}),
            ({"mode": "error_shape_oauth"}, 400, "application/json",
             {"error": "invalid_grant", "error_description": "Invalid login credentials"}),
            ({"mode": "error_shape_error_only"}, 400, "application/json", {"error": "invalid_grant"}),
            # The service's own refusals of a refresh, and any code the test names.
            ({"mode": "auth_error", "error_code": "over_request_rate_limit"}, 429, "application/json",
             {"code": 429, "error_code": "over_request_rate_limit", "msg": "Request rate limit reached"}),
            ({"mode": "auth_error", "error_code": "session_not_found"}, 400, "application/json",
             {"code": 400, "error_code": "session_not_found", "msg": "Invalid Refresh Token: Session Not Found"}),
            ({"mode": "auth_error", "error_code": "session_expired"}, 400, "application/json",
             {"code": 400, "error_code": "session_expired", "msg": "Invalid Refresh Token: Session Expired"}),
            ({"mode": "auth_error", "error_code": "user_banned"}, 400, "application/json",
             {"code": 400, "error_code": "user_banned", "msg": "Invalid Refresh Token: User Banned"}),
            ({"mode": "auth_error", "error_code": "flow_state_expired", "status": 403, "message": "Gone"}, 403,
             "application/json", {"code": 403, "error_code": "flow_state_expired", "msg": "Gone"}),
        ]
        for fault, status, ctype, body in cases:
            with self.subTest(fault=fault):
                self.assertEqual(self.backend.admin("/_dev/fault", fault)[0], 200)
                got_status, got_ctype, payload = self.sign_in_raw()
                self.assertEqual(got_status, status)
                if ctype:
                    self.assertTrue(got_ctype.startswith(ctype), got_ctype)
                if body is None:
                    with self.assertRaises(ValueError):
                        json.loads(payload)
                elif isinstance(body, bytes):
                    self.assertEqual(payload, body)
                else:
                    self.assertEqual(json.loads(payload), body)
        self.assertEqual(self.backend.admin("/_dev/fault", {"mode": "none"})[0], 200)
        self.assertEqual(self.sign_in_raw()[0], 200)

    def test_auth_error_fault_in_the_versioned_form(self):
        self.backend.admin("/_dev/fault", {"mode": "auth_error", "error_code": "user_banned"})
        status, _, payload = self.backend.request("POST", self.SIGN_IN, {"email": DEMO[0], "password": DEMO[1]},
                                                  {"apikey": ANON, **VERSION})
        self.assertEqual((status, json.loads(payload)),
                         (400, {"code": "user_banned", "message": "Invalid Refresh Token: User Banned"}))

    def test_fault_count_and_paths(self):
        self.backend.admin("/_dev/fault", {"mode": "status_500_text", "count": 2})
        self.assertEqual([self.sign_in_raw()[0] for _ in range(3)], [500, 500, 200])

        self.backend.admin("/_dev/fault", {"mode": "empty", "paths": ["/devices"]})
        token = self.sign_in_raw()
        self.assertEqual(token[0], 200)
        status, ctype, payload = self.backend.request(
            "POST", "/devices", {"name": "n", "public_key": wg_key()},
            {"authorization": "Bearer " + json.loads(token[2])["access_token"]})
        self.assertEqual((status, payload), (502, b""))

    def test_bad_fault_requests(self):
        for body in ({"mode": "explode"}, {"mode": "empty", "count": 0}, {"mode": "empty", "paths": "/x"},
                     {"mode": "empty", "status": "500"}, {},
                     {"mode": "auth_error"}, {"mode": "auth_error", "error_code": "Bad Code"},
                     {"mode": "auth_error", "error_code": "made_up"}):
            with self.subTest(body=body):
                self.assertEqual(self.backend.admin("/_dev/fault", body)[0], 400)
        self.assertEqual(self.sign_in_raw()[0], 200)

    def test_admin_endpoints_need_the_admin_token(self):
        for headers in ({}, {"x-dev-admin": "wrong"}, {"x-dev-admin": ANON}):
            with self.subTest(headers=headers):
                for path in ("/_dev/fault", "/_dev/devices", "/_dev/expire-all"):
                    status, _ = self.backend.json("POST", path, {"mode": "empty"}, headers)
                    self.assertEqual(status, 401)
        self.assertEqual(self.sign_in_raw()[0], 200)

    def test_admin_endpoints_are_off_without_an_admin_token(self):
        self.backend.stop()
        self.backend = Backend(self.data_dir, self.log_path, admin=False)
        self.backends.append(self.backend)
        for path in ("/_dev/fault", "/_dev/devices", "/_dev/expire-all"):
            with self.subTest(path):
                status, _ = self.backend.json("POST", path, {"mode": "empty"}, {"x-dev-admin": ADMIN})
                self.assertEqual(status, 404)
        self.assertEqual(self.sign_in_raw()[0], 200)


class HttpTests(BackendTestCase):
    def test_oversized_body_is_refused(self):
        status, _, _ = self.backend.request("POST", "/auth/v1/token?grant_type=password",
                                            headers={"apikey": ANON}, raw=b"x" * (64 * 1024 + 1))
        self.assertEqual(status, 413)

    def test_keep_alive_connection_serves_several_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.backend.port, timeout=15)
        try:
            for _ in range(2):
                conn.request("POST", "/auth/v1/token?grant_type=password",
                             body=json.dumps({"email": DEMO[0], "password": "wrong"}),
                             headers={"apikey": ANON, "content-type": "application/json"})
                resp = conn.getresponse()
                self.assertEqual(resp.status, 400)
                resp.read()
        finally:
            conn.close()

    def test_logs_hold_no_secrets(self):
        s = self.backend.sign_in()
        self.backend.auth("POST", "/auth/v1/token?grant_type=refresh_token", {"refresh_token": s["refresh_token"]})
        self.backend.auth("GET", "/auth/v1/user?token=" + s["access_token"], token=s["access_token"])
        key = wg_key()
        self.backend.register(s["access_token"], {"name": "n", "public_key": key})
        self.backend.admin("/_dev/devices")
        self.backend.stop()
        with open(self.log_path, encoding="utf-8") as f:
            log = f.read()
        self.assertIn("POST /auth/v1/token 200", log)
        self.assertIn("POST /devices 201", log)
        for secret in (DEMO[1], ANON, ADMIN, s["access_token"], s["refresh_token"], key):
            self.assertNotIn(secret, log)


class CommandLineTests(unittest.TestCase):
    def run_script(self, args, stdin=b""):
        return subprocess.run([sys.executable, SCRIPT, *args], input=stdin, capture_output=True, timeout=60)

    def test_refuses_other_bind_addresses(self):
        with tempfile.TemporaryDirectory() as tmp:
            for host in ("0.0.0.0", "::", "192.168.1.10", "localhost"):
                with self.subTest(host=host):
                    r = self.run_script(["--host", host, "--anon-key", ANON, "--seed", SEED, "--data-dir", tmp])
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(b"127.0.0.1 only", r.stderr)
                    self.assertNotIn(b"READY", r.stdout)

    def test_bad_startup_inputs_are_refused_clearly(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad_seed = os.path.join(tmp, "seed.json")
            with open(bad_seed, "w") as f:
                json.dump([{"id": "not-a-uuid", "email": "a@b", "password_hash": "x", "created_at": "x"}], f)
            short_secret = os.path.join(tmp, "short")
            with open(short_secret, "w") as f:
                f.write("short")
            damaged = os.path.join(tmp, "damaged")
            os.makedirs(damaged)
            with open(os.path.join(damaged, "state.json"), "w") as f:
                f.write("{half")
            cases = [
                ("bad seed", ["--seed", bad_seed, "--data-dir", tmp], b"id must be a UUID"),
                ("short secret", ["--seed", SEED, "--data-dir", tmp, "--jwt-secret-file", short_secret],
                 b"at least 32"),
                ("damaged state", ["--seed", SEED, "--data-dir", damaged], b"damaged"),
                ("bad server key", ["--seed", SEED, "--data-dir", tmp, "--wg-server-public-key", "abc"],
                 b"--wg-server-public-key"),
                ("no anon key", ["--seed", SEED, "--data-dir", tmp, "--anon-key", ""], b"--anon-key"),
            ]
            for label, args, message in cases:
                with self.subTest(label):
                    if "--anon-key" not in args:
                        args = ["--anon-key", ANON] + args
                    r = self.run_script(["--port", "0"] + args)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(message, r.stderr)
            # the damaged state file is left as it was
            with open(os.path.join(damaged, "state.json")) as f:
                self.assertEqual(f.read(), "{half")

    def test_hash_password_makes_a_usable_seed(self):
        r = self.run_script(["--hash-password", "--iterations", "1000"], b"s3cret pass\n")
        self.assertEqual(r.returncode, 0)
        line = r.stdout.decode().strip()
        self.assertRegex(line, r"^pbkdf2_sha256\$1000\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+$")
        self.assertNotIn(b"s3cret", r.stdout + r.stderr)
        module = load_module()
        parsed = module.parse_password_hash(line)
        self.assertTrue(module.verify_password("s3cret pass", parsed))
        self.assertFalse(module.verify_password("s3cret pass\n", parsed))
        self.assertEqual(self.run_script(["--hash-password"], b"\n").returncode, 2)

        with tempfile.TemporaryDirectory() as tmp:
            seed = os.path.join(tmp, "seed.json")
            with open(seed, "w") as f:
                json.dump([{"id": str(uuid.uuid4()), "email": "x@merlon.test", "password_hash": line,
                            "created_at": "2026-01-01T00:00:00.000001Z"}], f)
            proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--anon-key", ANON, "--seed", seed,
                                     "--data-dir", os.path.join(tmp, "d")],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                port = int(re.fullmatch(r"READY port=(\d+)\n", proc.stdout.readline().decode()).group(1))
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
                conn.request("POST", "/auth/v1/token?grant_type=password",
                             body=json.dumps({"email": "x@merlon.test", "password": "s3cret pass"}),
                             headers={"apikey": ANON})
                resp = conn.getresponse()
                session = json.loads(resp.read())
                self.assertEqual(resp.status, 200)
                self.assertRegex(session["user"]["last_sign_in_at"], TIMESTAMP)
                conn.close()
            finally:
                os.kill(proc.pid, signal.SIGTERM)
                proc.wait(timeout=10)
                proc.stdout.close()


class DeviceTests(BackendTestCase):
    SERVER_KEY = wg_key(7)
    extra_args = ("--wg-server-public-key", SERVER_KEY, "--wg-endpoint-host", "198.51.100.7", "--wg-port", "51999",
                  "--wg-dns", "10.66.0.1", "--wg-allowed-ips", "10.66.0.0/24")

    def setUp(self):
        super().setUp()
        self.token = self.backend.sign_in()["access_token"]

    def expected_server(self):
        return {"id": 1, "name": "dev-1", "country": "CH", "hostname": "dev-1.merlon.test",
                "public_ip": "198.51.100.7", "wg_public_key": self.SERVER_KEY, "wg_port": 51999,
                "dns": "10.66.0.1", "allowed_ips": "10.66.0.0/24", "keepalive_seconds": 25}

    def test_unauthorized(self):
        s = self.backend.sign_in()
        expired = s["access_token"]
        self.backend.admin("/_dev/expire-all")
        for label, headers in (("none", {}), ("garbage", {"authorization": "Bearer garbage"}),
                               ("basic", {"authorization": "Basic " + self.token}),
                               ("empty bearer", {"authorization": "Bearer "}),
                               ("expired", {"authorization": "Bearer " + expired})):
            with self.subTest(label):
                status, ctype, payload = self.backend.request(
                    "POST", "/devices", {"name": "n", "public_key": wg_key()}, headers)
                self.assertEqual(status, 401)
                self.assertTrue(ctype.startswith("application/json"))
                self.assertEqual(json.loads(payload), {"statusCode": 401, "statusMessage": "Unauthorized"})
        self.assertEqual(self.backend.admin("/_dev/devices")[1], {"devices": []})

    def test_validation(self):
        self.token = self.backend.sign_in()["access_token"]
        key = wg_key()
        cases = [
            ("array body", [], None),
            ("name missing", {"public_key": key}, "name"),
            ("name not text", {"name": 5, "public_key": key}, "name"),
            ("name empty", {"name": "", "public_key": key}, "name"),
            ("public_key missing", {"name": "n"}, "public_key"),
            ("public_key not text", {"name": "n", "public_key": 32}, "public_key"),
            ("public_key not base64", {"name": "n", "public_key": "!" * 44}, "public_key"),
            ("public_key 31 bytes", {"name": "n", "public_key": base64.b64encode(b"k" * 31).decode()}, "public_key"),
            ("public_key 33 bytes", {"name": "n", "public_key": base64.b64encode(b"k" * 33).decode()}, "public_key"),
            ("public_key unpadded", {"name": "n", "public_key": key.rstrip("=")}, "public_key"),
            ("device_id not text", {"name": "n", "device_id": 12, "public_key": key}, "device_id"),
            ("device_id empty", {"name": "n", "device_id": "", "public_key": key}, "device_id"),
        ]
        for label, body, field in cases:
            with self.subTest(label):
                status, answer = self.backend.register(self.token, body)
                self.assertEqual(status, 422)
                self.assertEqual(answer["statusCode"], 422)
                if field:
                    self.assertIn(field, answer["statusMessage"])
        status, answer = self.backend.json("POST", "/devices", headers={"authorization": "Bearer " + self.token},
                                           raw=b"{not json")
        self.assertEqual(status, 400)
        self.assertTrue(answer["statusMessage"])
        self.assertEqual(self.backend.admin("/_dev/devices")[1], {"devices": []})

    def test_first_registration_and_key_replacement(self):
        key = wg_key()
        status, answer = self.backend.register(
            self.token, {"device_id": "dev-a", "name": "Merlon macOS", "public_key": key})
        self.assertEqual(status, 201)
        self.assertEqual(answer, {"config": None, "device": {
            "id": 1, "device_id": "dev-a", "name": "Merlon macOS", "public_key": key,
            "assigned_ip": "10.66.0.2", "assigned_ipv6": "fd66::2", "server": self.expected_server()}})

        again = self.backend.register(self.token, {"device_id": "dev-a", "name": "Merlon macOS", "public_key": key})
        self.assertEqual(again, (200, answer))

        new_key = wg_key()
        status, replaced = self.backend.register(
            self.token, {"device_id": "dev-a", "name": "Renamed", "public_key": new_key})
        self.assertEqual(status, 200)
        self.assertEqual(replaced["device"]["id"], 1)
        self.assertEqual(replaced["device"]["public_key"], new_key)
        self.assertEqual(replaced["device"]["name"], "Renamed")
        self.assertEqual(replaced["device"]["assigned_ip"], "10.66.0.2")
        devices = self.backend.admin("/_dev/devices")[1]["devices"]
        self.assertEqual([(d["device_id"], d["public_key"]) for d in devices], [("dev-a", new_key)])

        # the old key is free again for another device
        status, other = self.backend.register(self.token, {"device_id": "dev-b", "name": "n", "public_key": key})
        self.assertEqual(status, 201)
        self.assertEqual((other["device"]["id"], other["device"]["assigned_ip"], other["device"]["assigned_ipv6"]),
                         (2, "10.66.0.3", "fd66::3"))

    def test_device_id_is_generated_when_absent(self):
        status, answer = self.backend.register(self.token, {"name": "n", "public_key": wg_key()})
        self.assertEqual(status, 201)
        self.assertEqual(str(uuid.UUID(answer["device"]["device_id"])), answer["device"]["device_id"])

    def test_accounts_keep_separate_records(self):
        other_token = self.backend.sign_in(OTHER)["access_token"]
        a = self.backend.register(self.token, {"device_id": "same", "name": "a", "public_key": wg_key()})[1]
        b = self.backend.register(other_token, {"device_id": "same", "name": "b", "public_key": wg_key()})[1]
        self.assertNotEqual(a["device"]["id"], b["device"]["id"])
        self.assertNotEqual(a["device"]["assigned_ip"], b["device"]["assigned_ip"])

    def test_a_key_belongs_to_one_device(self):
        key = wg_key()
        other_token = self.backend.sign_in(OTHER)["access_token"]
        first = self.backend.register(self.token, {"device_id": "install-1", "name": "n", "public_key": key})[1]
        for label, token in (("same account", self.token), ("other account", other_token)):
            with self.subTest(label):
                status, answer = self.backend.register(
                    token, {"device_id": "install-2", "name": "n", "public_key": key})
                self.assertEqual(status, 409)
                self.assertIn("public_key", answer["statusMessage"])
        # the same installation signed in with another account takes its key along
        status, moved = self.backend.register(other_token, {"device_id": "install-1", "name": "n", "public_key": key})
        self.assertEqual(status, 201)
        self.assertEqual(moved["device"]["assigned_ip"], first["device"]["assigned_ip"])
        devices = self.backend.admin("/_dev/devices")[1]["devices"]
        self.assertEqual(len(devices), 1)
        self.assertEqual(devices[0]["public_key"], key)

    def test_records_and_sessions_survive_a_restart(self):
        s = self.backend.sign_in()
        key = wg_key()
        first = self.backend.register(s["access_token"], {"device_id": "keep", "name": "n", "public_key": key})[1]
        b = self.restart()
        self.assertEqual(b.admin("/_dev/devices")[1]["devices"][0]["public_key"], key)
        status, again = b.register(s["access_token"], {"device_id": "keep", "name": "n", "public_key": key})
        self.assertEqual((status, again), (200, first))
        status, _ = b.auth("POST", "/auth/v1/token?grant_type=refresh_token", {"refresh_token": s["refresh_token"]})
        self.assertEqual(status, 200)
        with open(os.path.join(self.data_dir, "state.json"), encoding="utf-8") as f:
            state = f.read()
        self.assertNotIn(s["refresh_token"], state)
        self.assertEqual(os.stat(os.path.join(self.data_dir, "state.json")).st_mode & 0o777, 0o600)

    def test_pool_exhaustion(self):
        b = self.restart(["--tunnel-ipv4-pool", "10.77.0.0/30"])  # .1 server, .2 the only device address
        self.assertEqual(b.register(self.token, {"name": "n", "public_key": wg_key()})[0], 201)
        status, answer = b.register(self.token, {"name": "n", "public_key": wg_key()})
        self.assertEqual(status, 503)
        self.assertTrue(answer["statusMessage"])


class UapiTests(BackendTestCase):
    def setUp(self):
        self.sock_dir = tempfile.mkdtemp(prefix="uapi-")
        self.uapi = FakeUapi(os.path.join(self.sock_dir, "wg.sock"))
        self.extra_args = ("--wg-uapi-socket", self.uapi.path, "--wg-uapi-timeout", "5")
        super().setUp()
        self.token = self.backend.sign_in()["access_token"]

    def tearDown(self):
        super().tearDown()
        self.uapi.close()
        shutil.rmtree(self.sock_dir, ignore_errors=True)

    def test_registration_sets_the_peer(self):
        key, new_key = wg_key(1), wg_key(2)
        self.assertEqual(self.backend.register(self.token, {"device_id": "d", "name": "n", "public_key": key})[0], 201)
        self.assertEqual(self.uapi.requests, [[
            "set=1", "public_key=" + "01" * 32, "replace_allowed_ips=true",
            "allowed_ip=10.66.0.2/32", "allowed_ip=fd66::2/128"]])
        self.uapi.requests.clear()
        self.assertEqual(
            self.backend.register(self.token, {"device_id": "d", "name": "n", "public_key": new_key})[0], 200)
        self.assertEqual(self.uapi.requests, [[
            "set=1", "public_key=" + "02" * 32, "replace_allowed_ips=true",
            "allowed_ip=10.66.0.2/32", "allowed_ip=fd66::2/128",
            "public_key=" + "01" * 32, "remove=true"]])

    def test_refused_peer_keeps_the_old_record(self):
        key = wg_key(1)
        self.backend.register(self.token, {"device_id": "d", "name": "n", "public_key": key})
        self.uapi.errno = -22
        status, answer = self.backend.register(self.token, {"device_id": "d", "name": "n", "public_key": wg_key(2)})
        self.assertEqual(status, 502)
        self.assertTrue(answer["statusMessage"])
        devices = self.backend.admin("/_dev/devices")[1]["devices"]
        self.assertEqual([d["public_key"] for d in devices], [key])

    def test_unreachable_socket_refuses_the_registration(self):
        self.uapi.close()
        os.unlink(self.uapi.path)
        status, answer = self.backend.register(self.token, {"device_id": "d", "name": "n", "public_key": wg_key()})
        self.assertEqual(status, 502)
        self.assertEqual(self.backend.admin("/_dev/devices")[1], {"devices": []})
        self.uapi = FakeUapi(self.uapi.path)


def uapi_get(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(b"get=1\n\n")
        answer = b""
        while not answer.endswith(b"\n\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    peers = {}
    current = None
    for line in answer.decode().splitlines():
        key, _, value = line.partition("=")
        if key == "public_key":
            current = peers.setdefault(value, [])
        elif key == "allowed_ip" and current is not None:
            current.append(value)
    return peers


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("wireguard-go") and shutil.which("ip")
                     and os.access("/dev/net/tun", os.R_OK | os.W_OK),
                     "needs root, ip and wireguard-go")
class RealWireGuardTests(BackendTestCase):
    """The peer really lands on a wireguard-go server inside a namespace made by this test."""

    def setUp(self):
        tag = "%d%04d" % (os.getpid() % 10000, threading.get_ident() % 10000)
        self.netns = "mdevb-" + tag
        self.ifname = ("mdb" + tag)[:15]
        self.sock = "/var/run/wireguard/%s.sock" % self.ifname
        subprocess.run(["ip", "netns", "add", self.netns], check=True)
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
        self.wg = subprocess.Popen(["ip", "netns", "exec", self.netns, "wireguard-go", self.ifname],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_DEADLINE
        while not os.path.exists(self.sock):
            if self.wg.poll() is not None or time.monotonic() > deadline:
                self.stop_wireguard()
                self.fail("wireguard-go did not start")
            time.sleep(0.02)
        self.extra_args = ("--wg-uapi-socket", self.sock)
        super().setUp()
        self.token = self.backend.sign_in()["access_token"]

    def stop_wireguard(self):
        if self.wg.poll() is None:
            os.kill(self.wg.pid, signal.SIGTERM)
            try:
                self.wg.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.wg.pid, signal.SIGKILL)
                self.wg.wait()
        subprocess.run(["ip", "netns", "del", self.netns], check=False)
        if os.path.exists(self.sock):
            os.unlink(self.sock)

    def tearDown(self):
        super().tearDown()
        self.stop_wireguard()

    def test_registration_and_key_change_reach_wireguard(self):
        first, second = wg_key(), wg_key()
        hex_of = lambda k: base64.b64decode(k).hex()
        self.assertEqual(self.backend.register(self.token, {"device_id": "d", "name": "n", "public_key": first})[0], 201)
        self.assertEqual(uapi_get(self.sock), {hex_of(first): ["10.66.0.2/32", "fd66::2/128"]})
        self.assertEqual(self.backend.register(self.token, {"device_id": "d", "name": "n", "public_key": second})[0], 200)
        self.assertEqual(uapi_get(self.sock), {hex_of(second): ["10.66.0.2/32", "fd66::2/128"]})
        other = self.backend.register(self.token, {"device_id": "e", "name": "n", "public_key": first})[1]
        self.assertEqual(other["device"]["assigned_ip"], "10.66.0.3")
        self.assertEqual(uapi_get(self.sock), {hex_of(second): ["10.66.0.2/32", "fd66::2/128"],
                                               hex_of(first): ["10.66.0.3/32", "fd66::3/128"]})


if __name__ == "__main__":
    unittest.main()
