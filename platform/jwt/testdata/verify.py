#!/usr/bin/python3
"""Checks an HS256 token with PyJWT: argv = token, hex key. Prints header and claims as JSON."""
import json
import sys

import jwt

token, key = sys.argv[1], bytes.fromhex(sys.argv[2])
try:
    claims = jwt.decode(token, key, algorithms=["HS256"], options={"verify_exp": False, "require": ["iat", "exp"]})
except jwt.InvalidTokenError as e:
    print("invalid: %s" % e)
    sys.exit(1)
print(json.dumps({"header": jwt.get_unverified_header(token), "claims": claims}, sort_keys=True))
