#!/usr/bin/python3
"""Prints a stored e-mail as JSON: its headers of interest, its text and its
attachments (name, type and Base64 bytes), so the C++ tests can compare them."""
import base64
import email
import email.policy
import json
import sys

msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
out = {"subject": str(msg["Subject"]), "from": str(msg["From"]), "to": str(msg["To"]),
       "reply_to": str(msg["Reply-To"]) if msg["Reply-To"] else None, "text": "", "attachments": []}
for part in msg.walk():
    if part.is_multipart():
        continue
    if part.get_filename():
        out["attachments"].append({"name": part.get_filename(), "type": part.get_content_type(),
                                   "data": base64.b64encode(part.get_payload(decode=True)).decode()})
    elif part.get_content_type() == "text/plain":
        out["text"] += part.get_content()
print(json.dumps(out))
