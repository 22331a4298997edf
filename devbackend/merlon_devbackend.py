#!/usr/bin/env python3
"""Merlon VPN local dev backend.

A stand-in for the hosted services, for the demo and the tests:
  * the auth REST subset under /auth/v1 (password and refresh-token grants,
    logout, current user), with HS256 JWT access tokens;
  * the provisioning API  POST /devices, which assigns tunnel addresses and,
    when told where the WireGuard server's UAPI socket is, adds the device's
    peer to that server;
  * a few admin endpoints under /_dev for fault injection in tests.

Python 3 standard library only. Listens on 127.0.0.1 only.
Logs carry method, path and status only: never a token, a password, the
anon key, the admin token or a key.
"""

import argparse
import base64
import binascii
import datetime
import getpass
import hashlib
import hmac
import ipaddress
import json
import os
import re
import secrets
import signal
import socket
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MAX_BODY_BYTES = 64 * 1024
DEFAULT_PBKDF2_ITERATIONS = 600_000
MIN_JWT_SECRET_LEN = 32
STATE_FILE = "state.json"
JWT_SECRET_FILE = "jwt_secret"
STATE_VERSION = 1
ALLOWED_BIND_HOST = "127.0.0.1"

FAULT_MODES = (
    "none",
    "status_500_text",
    "empty",
    "undecodable",
    "error_shape_message",
    "error_shape_oauth",
    "error_shape_error_only",
    "auth_error",
)

# The hosted service's answers to a refresh it refuses, by error code: status and message.
# "auth_error" faults take these as defaults; any other error_code needs a status.
AUTH_ERROR_DEFAULTS = {
    "over_request_rate_limit": (429, "Request rate limit reached"),
    "session_not_found": (400, "Invalid Refresh Token: Session Not Found"),
    "session_expired": (400, "Invalid Refresh Token: Session Expired"),
    "user_banned": (400, "Invalid Refresh Token: User Banned"),
    "refresh_token_not_found": (400, "Invalid Refresh Token: Refresh Token Not Found"),
    "refresh_token_already_used": (400, "Invalid Refresh Token: Already Used"),
}
ERROR_CODE_RE = re.compile(r"^[a-z][a-z0-9_]{0,63}$")

# The API version whose error form is {"code": error_code, "message": msg}; a request naming
# it (or a later date) in X-Supabase-Api-Version gets that form and the header echoed.
API_VERSION_HEADER = "X-Supabase-Api-Version"
API_VERSION_2024 = "2024-01-01"
API_VERSION_RE = re.compile(r"^\d{4}-\d{2}-\d{2}$")

# Refresh tokens kept per session (the active one and its revoked ancestors).
MAX_REFRESH_TOKENS_PER_SESSION = 32
DEFAULT_REFRESH_TOKEN_REUSE_INTERVAL = 10

TIMESTAMP_RE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$")


class StartupError(Exception):
    """A problem with the command line, the seed, the data dir or a secret file."""


class SessionMissing(Exception):
    """An access token that is well signed and unexpired, but whose session has ended."""


# --------------------------------------------------------------------------
# small helpers

def log(message):
    sys.stderr.write("merlon-devbackend: %s\n" % message)
    sys.stderr.flush()


def format_timestamp(moment):
    """The service's timestamp form: 2026-12-15T02:46:54.12345Z, trailing zeros of the
    fraction trimmed (no fraction at all on a whole second), as Go's RFC 3339 form writes it."""
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    fraction = ("%06d" % moment.microsecond).rstrip("0")
    return text + ("." + fraction if fraction else "") + "Z"


def now_timestamp():
    return format_timestamp(datetime.datetime.now(datetime.timezone.utc))


def b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    if not re.fullmatch(r"[A-Za-z0-9_-]*", text):
        raise ValueError("not base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def decode_wg_key(text):
    """Standard padded base64 of exactly 32 bytes, or None."""
    if not isinstance(text, str) or len(text) != 44:
        return None
    try:
        raw = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return None
    if len(raw) != 32 or base64.b64encode(raw).decode("ascii") != text:
        return None
    return raw


def write_file_atomic(path, data, mode=0o600):
    """Write bytes to path through a temp file in the same folder and a rename."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    try:
        dfd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    except OSError:
        pass


# --------------------------------------------------------------------------
# password hashes: pbkdf2_sha256$<iterations>$<salt b64>$<hash b64>

def hash_password(password, iterations=DEFAULT_PBKDF2_ITERATIONS):
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    return "pbkdf2_sha256$%d$%s$%s" % (
        iterations,
        base64.b64encode(salt).decode("ascii"),
        base64.b64encode(digest).decode("ascii"),
    )


def parse_password_hash(text):
    """(iterations, salt, digest) or raises ValueError."""
    if not isinstance(text, str):
        raise ValueError("password_hash must be a string")
    parts = text.split("$")
    if len(parts) != 4 or parts[0] != "pbkdf2_sha256":
        raise ValueError("password_hash must read pbkdf2_sha256$<iterations>$<salt>$<hash>")
    if not parts[1].isdigit() or not 1000 <= int(parts[1]) <= 10_000_000:
        raise ValueError("password_hash iterations must be a number from 1000 to 10000000")
    try:
        salt = base64.b64decode(parts[2], validate=True)
        digest = base64.b64decode(parts[3], validate=True)
    except (binascii.Error, ValueError):
        raise ValueError("password_hash salt and hash must be base64") from None
    if len(salt) < 8 or len(digest) != 32:
        raise ValueError("password_hash needs a salt of 8 bytes or more and a 32-byte hash")
    return int(parts[1]), salt, digest


def verify_password(password, parsed):
    iterations, salt, digest = parsed
    candidate = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    return hmac.compare_digest(candidate, digest)


# --------------------------------------------------------------------------
# seed users

def load_seed(path):
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
    except OSError as e:
        raise StartupError("cannot read seed file %s: %s" % (path, e.strerror)) from None
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise StartupError("seed file %s is not valid JSON: %s" % (path, e)) from None
    if not isinstance(data, list):
        raise StartupError("seed file %s must hold a JSON list of users" % path)
    users = {}
    emails = set()
    for index, entry in enumerate(data):
        where = "seed user #%d" % index
        if not isinstance(entry, dict):
            raise StartupError("%s must be an object" % where)
        for key in ("id", "email", "password_hash", "created_at"):
            if not isinstance(entry.get(key), str) or not entry.get(key):
                raise StartupError("%s: %r must be a non-empty string" % (where, key))
        try:
            user_id = str(uuid.UUID(entry["id"]))
        except ValueError:
            raise StartupError("%s: id must be a UUID" % where) from None
        if user_id != entry["id"]:
            raise StartupError("%s: id must be a lowercase UUID" % where)
        email = entry["email"].strip().lower()
        if "@" not in email:
            raise StartupError("%s: email is not an e-mail address" % where)
        try:
            parsed = parse_password_hash(entry["password_hash"])
        except ValueError as e:
            raise StartupError("%s: %s" % (where, e)) from None
        for key in ("created_at", "last_sign_in_at"):
            value = entry.get(key)
            if value is not None and (not isinstance(value, str) or not TIMESTAMP_RE.match(value)):
                raise StartupError("%s: %r must be a timestamp like 2026-12-15T02:46:54.123456Z" % (where, key))
        if user_id in users:
            raise StartupError("%s: duplicate id" % where)
        if email in emails:
            raise StartupError("%s: duplicate email" % where)
        emails.add(email)
        users[user_id] = {
            "id": user_id,
            "email": email,
            "hash": parsed,
            "created_at": entry["created_at"],
            "last_sign_in_at": entry.get("last_sign_in_at"),
        }
    return users


# --------------------------------------------------------------------------
# WireGuard UAPI

class UapiError(Exception):
    pass


def uapi_set(socket_path, lines, timeout):
    """Send one set=1 request; raise UapiError unless the server answers errno=0."""
    request = "set=1\n" + "".join(line + "\n" for line in lines) + "\n"
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(socket_path)
            s.sendall(request.encode("ascii"))
            answer = b""
            while not answer.endswith(b"\n\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
                if len(answer) > 65536:
                    break
    except OSError as e:
        raise UapiError("WireGuard UAPI socket: %s" % (e.strerror or e)) from None
    text = answer.decode("ascii", "replace")
    for line in text.split("\n"):
        if line.startswith("errno="):
            if line == "errno=0":
                return
            raise UapiError("WireGuard UAPI answered %s" % line)
    raise UapiError("WireGuard UAPI gave no errno in its answer")


# --------------------------------------------------------------------------
# the backend's state

class Backend:
    def __init__(self, args, users):
        self.args = args
        self.users = users
        self.lock = threading.RLock()
        self.data_dir = args.data_dir
        self.state_path = os.path.join(self.data_dir, STATE_FILE)
        self.anon_key = args.anon_key.encode("utf-8")
        self.admin_token = args.admin_token.encode("utf-8") if args.admin_token else None
        self.ttl = args.access_token_ttl
        self.reuse_interval = args.refresh_token_reuse_interval
        self.v4_net = args.tunnel_ipv4_pool
        self.v6_net = args.tunnel_ipv6_pool
        self.fault = {"mode": "none"}
        self.jwt_secret = self._load_jwt_secret()
        self.state = self._load_state()
        # Unknown e-mail addresses cost as much as wrong passwords.
        iterations = max((u["hash"][0] for u in users.values()), default=DEFAULT_PBKDF2_ITERATIONS)
        self.dummy_hash = (iterations, secrets.token_bytes(16), secrets.token_bytes(32))
        if args.wg_server_public_key:
            self.wg_public_key = args.wg_server_public_key
        else:
            if not self.state.get("placeholder_wg_public_key"):
                self.state["placeholder_wg_public_key"] = base64.b64encode(secrets.token_bytes(32)).decode("ascii")
                self._save()
            self.wg_public_key = self.state["placeholder_wg_public_key"]
            log("no --wg-server-public-key given: answering with a placeholder server key")

    # ---- persistence

    def _load_jwt_secret(self):
        path = self.args.jwt_secret_file
        if path:
            try:
                with open(path, "rb") as f:
                    secret = f.read().strip()
            except OSError as e:
                raise StartupError("cannot read JWT secret file %s: %s" % (path, e.strerror)) from None
        else:
            path = os.path.join(self.data_dir, JWT_SECRET_FILE)
            if os.path.exists(path):
                try:
                    with open(path, "rb") as f:
                        secret = f.read().strip()
                except OSError as e:
                    raise StartupError("cannot read JWT secret file %s: %s" % (path, e.strerror)) from None
            else:
                secret = secrets.token_urlsafe(48).encode("ascii")
                write_file_atomic(path, secret + b"\n", 0o600)
        if len(secret) < MIN_JWT_SECRET_LEN:
            raise StartupError("JWT secret in %s must be at least %d characters" % (path, MIN_JWT_SECRET_LEN))
        return secret

    def _load_state(self):
        empty = {
            "version": STATE_VERSION,
            "next_device_id": 1,
            "devices": [],
            "sessions": {},
            "users": {},
            "access_seq": 0,
            "expired_through": 0,
        }
        if not os.path.exists(self.state_path):
            return empty
        try:
            with open(self.state_path, "rb") as f:
                state = json.loads(f.read().decode("utf-8"))
        except OSError as e:
            raise StartupError("cannot read %s: %s" % (self.state_path, e.strerror)) from None
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise StartupError("%s is damaged (%s); move it away to start afresh" % (self.state_path, e)) from None
        if not isinstance(state, dict) or state.get("version") != STATE_VERSION:
            raise StartupError("%s has an unknown format; move it away to start afresh" % self.state_path)
        for key, value in empty.items():
            state.setdefault(key, value)
        return state

    def _save(self):
        data = json.dumps(self.state, indent=1, sort_keys=True).encode("utf-8")
        write_file_atomic(self.state_path, data, 0o600)

    # ---- users

    def user_by_email(self, email):
        email = email.strip().lower()
        for user in self.users.values():
            if user["email"] == email:
                return user
        return None

    def last_sign_in_at(self, user):
        return self.state["users"].get(user["id"], {}).get("last_sign_in_at", user["last_sign_in_at"])

    def user_json(self, user):
        last = self.last_sign_in_at(user)
        return {
            "id": user["id"],
            "aud": "authenticated",
            "role": "authenticated",
            "email": user["email"],
            "email_confirmed_at": user["created_at"],
            "phone": "",
            "confirmed_at": user["created_at"],
            "last_sign_in_at": last,
            "app_metadata": {"provider": "email", "providers": ["email"]},
            "user_metadata": {},
            "identities": [],
            "created_at": user["created_at"],
            "updated_at": last or user["created_at"],
            "is_anonymous": False,
        }

    # ---- tokens

    def _jwt(self, claims):
        header = b64url_encode(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
        payload = b64url_encode(json.dumps(claims, separators=(",", ":")).encode())
        signing_input = (header + "." + payload).encode("ascii")
        signature = hmac.new(self.jwt_secret, signing_input, hashlib.sha256).digest()
        return header + "." + payload + "." + b64url_encode(signature)

    def _new_session_answer(self, user, session_id, rotate=True):
        """Issue an access token for session_id and, when `rotate`, a fresh refresh token that
        replaces the active one, which is revoked and becomes its parent (lock held). Without
        `rotate` the answer carries no refresh token: the caller adds the active one."""
        self.state["access_seq"] += 1
        issued = int(time.time())
        expires_at = issued + self.ttl
        claims = {
            "iss": "merlon-devbackend",
            "sub": user["id"],
            "aud": "authenticated",
            "exp": expires_at,
            "iat": issued,
            "email": user["email"],
            "phone": "",
            "role": "authenticated",
            "aal": "aal1",
            "session_id": session_id,
            "is_anonymous": False,
            "jti": str(self.state["access_seq"]),
        }
        answer = {
            "access_token": self._jwt(claims),
            "token_type": "bearer",
            "expires_in": self.ttl,
            "expires_at": expires_at,
            "refresh_token": None,
            "user": self.user_json(user),
        }
        if rotate:
            session = self.state["sessions"][session_id]
            refresh_token = secrets.token_urlsafe(32)
            digest = hashlib.sha256(refresh_token.encode()).hexdigest()
            tokens = session.setdefault("refresh_tokens", {})
            parent = session.get("refresh_hash")
            if parent:
                tokens.setdefault(parent, {"parent": None})["revoked_at"] = time.time()
            tokens[digest] = {"parent": parent, "revoked_at": None}
            while len(tokens) > MAX_REFRESH_TOKENS_PER_SESSION:
                del tokens[next(iter(tokens))]  # the oldest: dicts keep their order
            session["refresh_hash"] = digest
            session["refresh_plain"] = refresh_token
            session["updated_at"] = now_timestamp()
            answer["refresh_token"] = refresh_token
        return answer

    def sign_in(self, email, password):
        user = self.user_by_email(email)
        ok = verify_password(password, user["hash"] if user else self.dummy_hash)
        if not user or not ok:
            return None
        with self.lock:
            entry = self.state["users"].setdefault(user["id"], {})
            entry["last_sign_in_at"] = now_timestamp()
            session_id = str(uuid.uuid4())
            self.state["sessions"][session_id] = {"user_id": user["id"], "created_at": now_timestamp()}
            answer = self._new_session_answer(user, session_id)
            self._save()
            return answer

    def refresh(self, refresh_token):
        """(answer, None) for a token the service accepts, else (None, error_code).

        As the hosted service does with rotation on: the active token gives a new one; its
        parent (the token just rotated, whose answer the client may have lost), or any revoked
        token of the session within the reuse interval, gives the active session again; an
        older revoked token revokes the whole session, which refuses every token afterwards."""
        digest = hashlib.sha256(refresh_token.encode("utf-8")).hexdigest()
        with self.lock:
            for session_id, session in self.state["sessions"].items():
                active = session.get("refresh_hash", "")
                known = session.get("refresh_tokens", {})
                if hmac.compare_digest(active, digest):
                    entry = None
                elif digest in known:
                    entry = known[digest]
                else:
                    continue
                if session.get("revoked"):
                    return None, "refresh_token_already_used"
                user = self.users.get(session["user_id"])
                if user is None:
                    return None, "refresh_token_not_found"
                if entry is None:
                    answer = self._new_session_answer(user, session_id)
                    self._save()
                    return answer, None
                is_parent = known.get(active, {}).get("parent") == digest
                revoked_at = entry.get("revoked_at") or 0
                if is_parent or time.time() - revoked_at < self.reuse_interval:
                    answer = self._new_session_answer(user, session_id, rotate=False)
                    answer["refresh_token"] = self._active_refresh_token(session)
                    if answer["refresh_token"] is None:
                        return None, "refresh_token_not_found"
                    self._save()
                    return answer, None
                session["revoked"] = True
                self._save()
                return None, "refresh_token_already_used"
        return None, "refresh_token_not_found"

    def _active_refresh_token(self, session):
        """The clear text of the session's active refresh token (lock held).

        Only digests are kept, so the clear text is kept beside its digest for the parent case
        (the hosted service keeps it in its database)."""
        return session.get("refresh_plain")

    def verify_access_token(self, token):
        """(user, claims); raises ValueError with the reason for a bad token, SessionMissing
        for a good token whose session has ended."""
        parts = token.split(".")
        if len(parts) != 3:
            raise ValueError("token contains an invalid number of segments")
        try:
            header = json.loads(b64url_decode(parts[0]))
            payload_raw = b64url_decode(parts[1])
            signature = b64url_decode(parts[2])
        except (ValueError, binascii.Error, UnicodeDecodeError):
            raise ValueError("unable to parse or verify signature") from None
        if not isinstance(header, dict) or header.get("alg") != "HS256":
            raise ValueError("signing method is not HS256")
        expected = hmac.new(self.jwt_secret, (parts[0] + "." + parts[1]).encode("ascii"), hashlib.sha256).digest()
        if not hmac.compare_digest(expected, signature):
            raise ValueError("unable to parse or verify signature, signature is invalid")
        try:
            claims = json.loads(payload_raw)
        except (ValueError, UnicodeDecodeError):
            raise ValueError("unable to parse claims") from None
        if not isinstance(claims, dict):
            raise ValueError("unable to parse claims")
        exp = claims.get("exp")
        if not isinstance(exp, int) or time.time() >= exp:
            raise ValueError("token has invalid claims: token is expired")
        with self.lock:
            try:
                seq = int(claims.get("jti", "0"))
            except (TypeError, ValueError):
                seq = 0
            if seq <= self.state["expired_through"]:
                raise ValueError("token has invalid claims: token is expired")
            session = self.state["sessions"].get(claims.get("session_id"))
            user = self.users.get(claims.get("sub"))
            if session is None or user is None or session["user_id"] != user["id"] or session.get("revoked"):
                raise SessionMissing()
        return user, claims

    def logout(self, user, session_id, scope):
        with self.lock:
            sessions = self.state["sessions"]
            for sid in list(sessions):
                if sessions[sid]["user_id"] != user["id"]:
                    continue
                if scope == "global" or (scope == "local" and sid == session_id) or (
                    scope == "others" and sid != session_id
                ):
                    del sessions[sid]
            self._save()

    def expire_all(self):
        with self.lock:
            self.state["expired_through"] = self.state["access_seq"]
            self._save()

    # ---- faults

    def set_fault(self, fault):
        with self.lock:
            self.fault = fault

    def take_fault(self, path):
        """The fault that applies to this request, counting it down (or None)."""
        with self.lock:
            fault = self.fault
            if fault["mode"] == "none":
                return None
            prefixes = fault.get("paths")
            if prefixes and not any(path.startswith(p) for p in prefixes):
                return None
            if fault.get("count") is not None:
                fault["count"] -= 1
                if fault["count"] <= 0:
                    self.fault = {"mode": "none"}
            return dict(fault)

    # ---- devices

    def server_json(self):
        a = self.args
        return {
            "id": 1,
            "name": "dev-1",
            "country": "CH",
            "hostname": "dev-1.merlon.test",
            "public_ip": a.wg_endpoint_host,
            "wg_public_key": self.wg_public_key,
            "wg_port": a.wg_port,
            "dns": a.wg_dns,
            "allowed_ips": a.wg_allowed_ips,
            "keepalive_seconds": 25,
        }

    @staticmethod
    def device_json(record, server):
        return {
            "id": record["id"],
            "device_id": record["device_id"],
            "name": record["name"],
            "public_key": record["public_key"],
            "assigned_ip": record["assigned_ip"],
            "assigned_ipv6": record["assigned_ipv6"],
            "server": server,
        }

    def _free_address(self, network, used):
        server_address = network.network_address + 1
        for candidate in network.hosts():
            if candidate == server_address:
                continue
            text = str(candidate)
            if text not in used:
                return text
        return None

    def register_device(self, user, device_id, name, public_key):
        """(status, json) for POST /devices with a validated body."""
        with self.lock:
            devices = self.state["devices"]
            record = None
            for r in devices:
                if r["account"] == user["id"] and r["device_id"] == device_id:
                    record = r
            holder = None
            for r in devices:
                if r["public_key"] == public_key and r is not record:
                    holder = r
            drop = None
            if holder is not None:
                if holder["device_id"] == device_id:
                    # The same installation, now signed in with another account:
                    # the key moves to this account's record.
                    drop = holder
                else:
                    return 409, {
                        "statusCode": 409,
                        "statusMessage": "Cette clé publique (public_key) est déjà enregistrée pour un autre appareil.",
                    }
            created = record is None
            if created:
                v4 = v6 = None
                if drop is not None:
                    v4, v6 = drop["assigned_ip"], drop["assigned_ipv6"]
                else:
                    v4 = self._free_address(self.v4_net, {r["assigned_ip"] for r in devices})
                    v6 = self._free_address(self.v6_net, {r["assigned_ipv6"] for r in devices})
                if v4 is None or v6 is None:
                    return 503, {
                        "statusCode": 503,
                        "statusMessage": "Plus aucune adresse de tunnel disponible sur le serveur.",
                    }
                new = {
                    "id": self.state["next_device_id"],
                    "account": user["id"],
                    "device_id": device_id,
                    "name": name,
                    "public_key": public_key,
                    "assigned_ip": v4,
                    "assigned_ipv6": v6,
                    "created_at": now_timestamp(),
                }
                old_key = None
            else:
                new = dict(record)
                new["name"] = name
                new["public_key"] = public_key
                old_key = record["public_key"] if record["public_key"] != public_key else None
            new["updated_at"] = now_timestamp()

            if self.args.wg_uapi_socket:
                lines = [
                    "public_key=" + decode_wg_key(public_key).hex(),
                    "replace_allowed_ips=true",
                    "allowed_ip=%s/32" % new["assigned_ip"],
                    "allowed_ip=%s/128" % new["assigned_ipv6"],
                ]
                if old_key is not None:
                    lines += ["public_key=" + decode_wg_key(old_key).hex(), "remove=true"]
                try:
                    uapi_set(self.args.wg_uapi_socket, lines, self.args.wg_uapi_timeout)
                except UapiError as e:
                    log("device registration not applied: %s" % e)
                    return 502, {
                        "statusCode": 502,
                        "statusMessage": "Le serveur WireGuard n’a pas pu enregistrer l’appareil.",
                    }

            if drop is not None:
                devices.remove(drop)
            if created:
                self.state["next_device_id"] += 1
                devices.append(new)
            else:
                devices[devices.index(record)] = new
            self._save()
            return (201 if created else 200), {"config": None, "device": self.device_json(new, self.server_json())}

    def devices_dump(self):
        with self.lock:
            return [dict(r) for r in self.state["devices"]]


# --------------------------------------------------------------------------
# HTTP

class HttpError(Exception):
    def __init__(self, status, body, content_type="application/json", versioned_body=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.content_type = content_type
        # The body for a request that asked for the 2024-01-01 API version, when it differs.
        self.versioned_body = versioned_body


def auth_error(status, error_code, msg):
    """An error of the auth service: the legacy form, or the versioned one when asked for."""
    return HttpError(
        status,
        {"code": status, "error_code": error_code, "msg": msg},
        versioned_body={"code": error_code, "message": msg},
    )


def api_error(status, message):
    return HttpError(status, {"statusCode": status, "statusMessage": message})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "merlon-devbackend"
    timeout = 30

    @property
    def backend(self):
        return self.server.backend

    def version_string(self):
        return self.server_version

    # access log: method, path (no query string) and status only
    def log_request(self, code="-", size="-"):
        method = getattr(self, "command", "-") or "-"
        path = urlsplit(getattr(self, "path", "") or "").path
        log("%s %s %s" % (method, path, code))

    def log_error(self, format, *args):
        pass

    def log_message(self, format, *args):
        pass

    def send_json(self, status, body, extra_headers=None):
        self.send_raw(status, json.dumps(body, ensure_ascii=False).encode("utf-8"), "application/json", extra_headers)

    def api_version(self):
        """The API version the request asked for (a date text), or None."""
        value = (self.headers.get(API_VERSION_HEADER) or "").strip()
        return value if API_VERSION_RE.match(value) else None

    def send_raw(self, status, data, content_type, extra_headers=None):
        self.send_response(status)
        version = self.api_version()
        if version and urlsplit(self.path).path.startswith("/auth/v1/"):
            self.send_header(API_VERSION_HEADER, API_VERSION_2024 if version >= API_VERSION_2024 else version)
        if status != 204:
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if status != 204 and self.command != "HEAD":
            self.wfile.write(data)

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise HttpError(411, {"message": "Content-Length required"})
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.isdigit():
            self.close_connection = True
            raise HttpError(400, {"message": "Bad Content-Length"})
        length = int(length)
        if length > MAX_BODY_BYTES:
            self.close_connection = True
            raise HttpError(413, {"message": "Request body larger than %d bytes" % MAX_BODY_BYTES})
        return self.rfile.read(length)

    def bearer_token(self):
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            return None
        return token.strip()

    # dispatch
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    ROUTES = {
        "/auth/v1/token": ("POST", "token"),
        "/auth/v1/logout": ("POST", "logout"),
        "/auth/v1/user": ("GET", "user"),
        "/devices": ("POST", "devices"),
        "/_dev/fault": ("POST", "dev_fault"),
        "/_dev/devices": ("POST", "dev_devices"),
        "/_dev/expire-all": ("POST", "dev_expire_all"),
    }

    def dispatch(self):
        url = urlsplit(self.path)
        path = url.path
        query = parse_qs(url.query)
        try:
            # Read the body first so a keep-alive connection stays in step.
            body = self.read_body()
            if path.startswith("/_dev/"):
                self.check_admin()
            else:
                fault = self.backend.take_fault(path)
                if fault is not None:
                    self.answer_fault(fault)  # raises HttpError for "auth_error"
                    return
            route = self.ROUTES.get(path)
            if route is None:
                if path.startswith("/auth/v1/"):
                    self.check_apikey()
                    raise auth_error(404, "not_found", "Not found")
                raise HttpError(404, {"statusCode": 404, "statusMessage": "Not Found"})
            method, name = route
            if path.startswith("/auth/v1/"):
                self.check_apikey()
            if self.command != method:
                raise HttpError(405, {"message": "Method not allowed"}, "application/json")
            getattr(self, "handle_" + name)(query, body)
        except HttpError as e:
            version = self.api_version()
            if e.versioned_body is not None and version and version >= API_VERSION_2024:
                self.send_json(e.status, e.versioned_body)
            elif isinstance(e.body, (dict, list)):
                self.send_json(e.status, e.body)
            else:
                self.send_raw(e.status, e.body, e.content_type)
        except Exception as e:  # a bug here must not take the server down
            log("internal error on %s %s: %s" % (self.command, path, type(e).__name__))
            self.send_json(500, {"message": "Internal server error"})

    def check_apikey(self):
        key = self.headers.get("apikey")
        if key is None:
            raise HttpError(401, {"message": "No API key found in request"})
        if not hmac.compare_digest(key.encode("utf-8", "surrogateescape"), self.backend.anon_key):
            raise HttpError(401, {"message": "Invalid API key"})

    def check_admin(self):
        admin = self.backend.admin_token
        if admin is None:
            raise HttpError(404, {"message": "Admin endpoints are disabled (no --admin-token)"})
        given = self.headers.get("x-dev-admin")
        if given is None or not hmac.compare_digest(given.encode("utf-8", "surrogateescape"), admin):
            raise HttpError(401, {"message": "Missing or wrong x-dev-admin header"})

    def answer_fault(self, fault):
        mode = fault["mode"]
        status = fault.get("status")
        message = fault.get("message")
        if mode == "status_500_text":
            self.send_raw(status or 500, (message or "upstream exploded").encode("utf-8"), "text/plain; charset=utf-8")
        elif mode == "empty":
            self.send_raw(status or 502, b"", None)
        elif mode == "undecodable":
            self.send_raw(status or 400, b"{not json at all", "application/json")
        elif mode == "error_shape_message":
            self.send_json(status or 400, {"code": "invalid_credentials", "message": message or "Invalid login credentials"})
        elif mode == "error_shape_oauth":
            self.send_json(
                status or 400,
                {"error": "invalid_grant", "error_description": message or "Invalid login credentials"},
            )
        elif mode == "error_shape_error_only":
            self.send_json(status or 400, {"error": message or "invalid_grant"})
        elif mode == "auth_error":
            code = fault["error_code"]
            default_status, default_message = AUTH_ERROR_DEFAULTS.get(code, (None, code))
            raise auth_error(status or default_status, code, message or default_message)

    # ---- auth

    @staticmethod
    def parse_json_object(body, error):
        try:
            value = json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise error("Could not parse request body as JSON: %s" % e) from None
        if not isinstance(value, dict):
            raise error("Request body must be a JSON object")
        return value

    def handle_token(self, query, body):
        grant = (query.get("grant_type") or [""])[0]
        bad_json = lambda msg: auth_error(400, "bad_json", msg)
        if grant == "password":
            data = self.parse_json_object(body, bad_json)
            email, password = data.get("email"), data.get("password")
            if not isinstance(email, str) or not email.strip():
                raise auth_error(400, "validation_failed", "missing email or phone")
            if not isinstance(password, str) or not password:
                raise auth_error(400, "validation_failed", "missing password")
            answer = self.backend.sign_in(email, password)
            if answer is None:
                raise auth_error(400, "invalid_credentials", "Invalid login credentials")
            self.send_json(200, answer)
        elif grant == "refresh_token":
            data = self.parse_json_object(body, bad_json)
            token = data.get("refresh_token")
            if not isinstance(token, str) or not token:
                raise auth_error(400, "validation_failed", "refresh_token required")
            answer, error_code = self.backend.refresh(token)
            if answer is None:
                raise auth_error(400, error_code, AUTH_ERROR_DEFAULTS[error_code][1])
            self.send_json(200, answer)
        else:
            raise auth_error(400, "validation_failed", "unsupported grant_type, use password or refresh_token")

    def authenticated_user(self):
        token = self.bearer_token()
        if token is None:
            raise auth_error(401, "no_authorization", "This endpoint requires a Bearer token")
        try:
            return self.backend.verify_access_token(token)
        except ValueError as e:
            raise auth_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, %s" % e) from None
        except SessionMissing:
            raise auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist") from None

    def handle_user(self, query, body):
        user, _ = self.authenticated_user()
        self.send_json(200, self.backend.user_json(user))

    def handle_logout(self, query, body):
        scope = (query.get("scope") or ["global"])[0]
        if scope not in ("global", "local", "others"):
            raise auth_error(400, "validation_failed", "scope must be global, local or others")
        user, claims = self.authenticated_user()
        self.backend.logout(user, claims.get("session_id"), scope)
        self.send_raw(204, b"", None)

    # ---- provisioning

    def handle_devices(self, query, body):
        token = self.bearer_token()
        try:
            if token is None:
                raise ValueError("no token")
            user, _ = self.backend.verify_access_token(token)
        except (ValueError, SessionMissing):
            raise api_error(401, "Unauthorized") from None
        try:
            data = json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise api_error(400, "Le corps de la requête n’est pas du JSON valide.") from None
        if not isinstance(data, dict):
            raise api_error(422, "Le corps de la requête doit être un objet JSON.")
        name = data.get("name")
        if not isinstance(name, str) or not name.strip():
            raise api_error(422, "Le champ «\u00a0name\u00a0» est requis (texte non vide).")
        if len(name) > 128:
            raise api_error(422, "Le champ «\u00a0name\u00a0» dépasse 128 caractères.")
        device_id = data.get("device_id")
        if device_id is None:
            device_id = str(uuid.uuid4())
        elif not isinstance(device_id, str) or not device_id.strip():
            raise api_error(422, "Le champ «\u00a0device_id\u00a0» doit être un texte non vide.")
        elif len(device_id) > 128 or any(ord(c) < 0x20 or ord(c) == 0x7F for c in device_id):
            raise api_error(422, "Le champ «\u00a0device_id\u00a0» est trop long ou contient des caractères de contrôle.")
        public_key = data.get("public_key")
        if public_key is None:
            raise api_error(422, "Le champ «\u00a0public_key\u00a0» est requis.")
        if decode_wg_key(public_key) is None:
            raise api_error(422, "Le champ «\u00a0public_key\u00a0» doit être une clé de 32 octets en base64.")
        status, answer = self.backend.register_device(user, device_id, name, public_key)
        self.send_json(status, answer)

    # ---- admin

    def handle_dev_fault(self, query, body):
        def bad(msg):
            return HttpError(400, {"message": msg})

        data = self.parse_json_object(body, bad)
        mode = data.get("mode")
        if mode not in FAULT_MODES:
            raise bad("mode must be one of: " + ", ".join(FAULT_MODES))
        fault = {"mode": mode}
        paths = data.get("paths")
        if paths is not None:
            if not isinstance(paths, list) or not all(isinstance(p, str) and p.startswith("/") for p in paths):
                raise bad("paths must be a list of path prefixes starting with /")
            fault["paths"] = paths
        for key, lo, hi in (("count", 1, 1_000_000), ("status", 100, 599)):
            value = data.get(key)
            if value is not None:
                if type(value) is not int or not lo <= value <= hi:
                    raise bad("%s must be an integer from %d to %d" % (key, lo, hi))
                fault[key] = value
        message = data.get("message")
        if message is not None:
            if not isinstance(message, str):
                raise bad("message must be a string")
            fault["message"] = message
        if mode == "auth_error":
            code = data.get("error_code")
            if not isinstance(code, str) or not ERROR_CODE_RE.match(code):
                raise bad("error_code must be a lower-case code such as over_request_rate_limit")
            if code not in AUTH_ERROR_DEFAULTS and "status" not in fault:
                raise bad("status is required for an error_code without a default: "
                          + ", ".join(sorted(AUTH_ERROR_DEFAULTS)))
            fault["error_code"] = code
        self.backend.set_fault(fault)
        self.send_json(200, {"fault": fault})

    def handle_dev_devices(self, query, body):
        self.send_json(200, {"devices": self.backend.devices_dump()})

    def handle_dev_expire_all(self, query, body):
        self.backend.expire_all()
        self.send_json(200, {"expired": True})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# --------------------------------------------------------------------------
# command line

def positive_int(text):
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError("must be a positive integer")
    return value


def non_negative_float(text):
    value = float(text)
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more")
    return value


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be a port from 0 to 65535")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="merlon_devbackend.py",
        description="Merlon VPN local dev backend (auth /auth/v1, provisioning POST /devices). Dev only.",
    )
    p.add_argument("--hash-password", action="store_true",
                   help="read a password from stdin, print its pbkdf2_sha256 hash line and exit")
    p.add_argument("--iterations", type=positive_int, default=DEFAULT_PBKDF2_ITERATIONS,
                   help="PBKDF2 iterations for --hash-password (default %(default)s)")
    p.add_argument("--host", default=ALLOWED_BIND_HOST, help="bind address; only 127.0.0.1 is accepted")
    p.add_argument("--port", type=port_number, default=0, help="TCP port, 0 picks a free one (default)")
    p.add_argument("--anon-key", help="anon key every /auth/v1 request must carry in its apikey header")
    p.add_argument("--seed", help="JSON list of users {id, email, password_hash, created_at[, last_sign_in_at]}")
    p.add_argument("--data-dir", help="folder for the state kept across restarts")
    p.add_argument("--jwt-secret-file", help="HS256 secret (default: <data-dir>/jwt_secret, made on first start)")
    p.add_argument("--access-token-ttl", type=positive_int, default=3600, help="access token lifetime in seconds")
    p.add_argument("--refresh-token-reuse-interval", type=non_negative_float,
                   default=DEFAULT_REFRESH_TOKEN_REUSE_INTERVAL,
                   help="seconds a revoked refresh token still gives the active session (default %(default)s)")
    p.add_argument("--admin-token", help="enables /_dev/* for requests with header x-dev-admin: TOKEN")
    p.add_argument("--wg-server-public-key", help="WireGuard server public key (base64) sent to devices")
    p.add_argument("--wg-endpoint-host", default="127.0.0.1", help="endpoint host sent to devices")
    p.add_argument("--wg-port", type=port_number, default=51820, help="endpoint port sent to devices")
    p.add_argument("--wg-dns", default="1.1.1.1", help="DNS sent to devices")
    p.add_argument("--wg-allowed-ips", default="0.0.0.0/0,::/0", help="AllowedIPs sent to devices")
    p.add_argument("--wg-uapi-socket", help="WireGuard UAPI unix socket of the server to add peers to")
    p.add_argument("--wg-uapi-timeout", type=float, default=5.0, help="seconds to wait for the UAPI socket")
    p.add_argument("--tunnel-ipv4-pool", default="10.66.0.0/24", help="IPv4 pool; .1 is the server")
    p.add_argument("--tunnel-ipv6-pool", default="fd66::/64", help="IPv6 pool; ::1 is the server")
    args = p.parse_args(argv)
    if args.hash_password:
        return args
    for name in ("anon_key", "seed", "data_dir"):
        if not getattr(args, name):
            p.error("--%s is required" % name.replace("_", "-"))
    if args.host != ALLOWED_BIND_HOST:
        p.error("refusing to listen on %s: the dev backend listens on 127.0.0.1 only" % args.host)
    if args.wg_server_public_key and decode_wg_key(args.wg_server_public_key) is None:
        p.error("--wg-server-public-key must be 32 bytes in padded base64")
    try:
        args.tunnel_ipv4_pool = ipaddress.IPv4Network(args.tunnel_ipv4_pool)
        args.tunnel_ipv6_pool = ipaddress.IPv6Network(args.tunnel_ipv6_pool)
    except ValueError as e:
        p.error("bad tunnel pool: %s" % e)
    if args.tunnel_ipv4_pool.num_addresses < 4 or args.tunnel_ipv6_pool.num_addresses < 4:
        p.error("tunnel pools need room for the server and at least one device")
    if args.wg_uapi_timeout <= 0:
        p.error("--wg-uapi-timeout must be positive")
    return args


def run_hash_password(args):
    if sys.stdin.isatty():
        password = getpass.getpass("Password: ")
    else:
        password = sys.stdin.readline()
        if password.endswith("\n"):
            password = password[:-1]
        if password.endswith("\r"):
            password = password[:-1]
    if not password:
        sys.stderr.write("merlon-devbackend: empty password\n")
        return 2
    print(hash_password(password, args.iterations))
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.hash_password:
        return run_hash_password(args)
    try:
        os.makedirs(args.data_dir, mode=0o700, exist_ok=True)
        users = load_seed(args.seed)
        backend = Backend(args, users)
    except StartupError as e:
        sys.stderr.write("merlon-devbackend: %s\n" % e)
        return 2
    except OSError as e:
        sys.stderr.write("merlon-devbackend: %s\n" % e)
        return 2
    try:
        server = Server((ALLOWED_BIND_HOST, args.port), Handler)
    except OSError as e:
        sys.stderr.write("merlon-devbackend: cannot listen on 127.0.0.1:%d: %s\n" % (args.port, e.strerror))
        return 2
    server.backend = backend

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.stdout.write("READY port=%d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
