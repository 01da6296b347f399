"""The gateway's answers and event messages checked against the official ONVIF schemas
(tests/onvif/wsdl), with python3-xmlschema. The external documents that they import by URL
are the files in wsdl/external: WS-BaseNotification, WS-Topics and WS-Addressing written from
those standards, and stand-ins for the rest, which no checked message uses. A service's schema
is the one embedded in its WSDL. All of them are read as one schema, so that an element inside
an open wildcard (an event's tt:Message, a service's capabilities in GetServices) is checked
against its own declaration. ONVIF's types end in open wildcards after optional elements,
which XSD 1.0's unique particle rule refuses and XSD 1.1 allows, so the schemas are read as
XSD 1.1 (as ONVIF's own tools do).

    schemas = Schemas()
    schemas.check(answer_bytes)   # raises SchemaError unless the body validates
    schemas.errors(message_bytes) # the complaints, [] when the body validates

Usage: onvif_schema.py FILE...  (each a SOAP message; says which do not validate)"""

import atexit
import os
import shutil
import sys
import tempfile

import xmlschema
from lxml import etree

HERE = os.path.dirname(os.path.abspath(__file__))
WSDL_DIR = os.path.join(HERE, "wsdl")

NS_ENV = "http://www.w3.org/2003/05/soap-envelope"
NS_XS = "http://www.w3.org/2001/XMLSchema"
NS_WSDL = "http://schemas.xmlsoap.org/wsdl/"
NS_XML = "http://www.w3.org/XML/1998/namespace"
NS_WSNT = "http://docs.oasis-open.org/wsn/b-2"

# Service namespace: its WSDL, relative to WSDL_DIR.
SERVICES = {
    "http://www.onvif.org/ver10/device/wsdl": "ver10/device/wsdl/devicemgmt.wsdl",
    "http://www.onvif.org/ver10/media/wsdl": "ver10/media/wsdl/media.wsdl",
    "http://www.onvif.org/ver20/media/wsdl": "ver20/media/wsdl/media.wsdl",
    "http://www.onvif.org/ver20/ptz/wsdl": "ver20/ptz/wsdl/ptz.wsdl",
    "http://www.onvif.org/ver10/events/wsdl": "ver10/events/wsdl/event.wsdl",
}

# Namespaces whose schema is a document of its own, relative to WSDL_DIR: onvif.xsd, and
# WS-BaseNotification, whose elements are the bodies of Subscribe, Renew, Unsubscribe and Notify.
DOCUMENTS = {
    "http://www.onvif.org/ver10/schema": "ver10/schema/onvif.xsd",
    NS_WSNT: "external/b-2.xsd",
}

# What the schemas import by URL: the files in wsdl/external.
EXTERNAL = {
    "https://www.w3.org/2005/05/xmlmime": "xmlmime.xsd",
    "https://www.w3.org/2003/05/soap-envelope": "soap-envelope.xsd",
    "http://docs.oasis-open.org/wsn/b-2.xsd": "b-2.xsd",
    "https://www.w3.org/2004/08/xop/include": "xop-include.xsd",
    "http://docs.oasis-open.org/wsn/t-1.xsd": "t-1.xsd",
    "http://www.w3.org/2005/08/addressing/ws-addr.xsd": "ws-addr.xsd",
}


class SchemaError(AssertionError):
    pass


def local_wsdl_dir():
    """A temporary copy of WSDL_DIR whose schemas import the files in external/ instead of the
    URLs (python3-xmlschema of Debian 12 has no URL mapping; the files in the repository stay
    as published). Removed at exit."""
    work = tempfile.mkdtemp(prefix="onvif-wsdl-")
    atexit.register(shutil.rmtree, work, True)
    copy = os.path.join(work, "wsdl")
    shutil.copytree(WSDL_DIR, copy, copy_function=shutil.copyfile)
    unused = set(EXTERNAL)
    for folder, _, names in os.walk(copy):
        for name in names:
            if not name.endswith((".xsd", ".wsdl")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            changed = text
            for url, local in EXTERNAL.items():
                located = 'schemaLocation="%s"' % url
                if located in changed:
                    unused.discard(url)
                    target = os.path.relpath(os.path.join(copy, "external", local), folder)
                    changed = changed.replace(located, 'schemaLocation="%s"' % target)
            if changed != text:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(changed)
    if unused:
        raise SchemaError("no schema imports %s any more" % sorted(unused))
    return copy


def embedded_schema(path, namespace):
    """The xs:schema of namespace inside a WSDL, as a file beside it (where its relative
    imports point); lxml keeps the WSDL's namespace declarations that its QNames use."""
    wsdl = etree.parse(path, etree.XMLParser(no_network=True, resolve_entities=False))
    embedded = [s for s in wsdl.getroot().iter("{%s}schema" % NS_XS)
                if s.get("targetNamespace") == namespace]
    if len(embedded) != 1:
        raise SchemaError("%s: no embedded schema of %s" % (path, namespace))
    out = path + ".xsd"
    with open(out, "wb") as f:
        f.write(etree.tostring(embedded[0], xml_declaration=True, encoding="UTF-8"))
    return out


class Schemas:
    def __init__(self):
        self._all = None

    def _load(self):
        if self._all is None:
            copy = local_wsdl_dir()
            imports = [(ns, os.path.join(copy, p)) for ns, p in DOCUMENTS.items()]
            imports += [(ns, embedded_schema(os.path.join(copy, p), ns)) for ns, p in SERVICES.items()]
            wrapper = os.path.join(copy, "all.xsd")
            with open(wrapper, "w", encoding="utf-8") as f:
                f.write('<xs:schema xmlns:xs="%s" targetNamespace="urn:onvif-schema-check">%s</xs:schema>'
                        % (NS_XS, "".join('<xs:import namespace="%s" schemaLocation="%s"/>' % i
                                          for i in imports)))
            self._all = xmlschema.XMLSchema11(wrapper, allow="local")
        return self._all

    def schema(self, namespace):
        """The schema that holds the declarations of a service's (or WS-BaseNotification's)
        namespace."""
        if namespace not in SERVICES and namespace not in DOCUMENTS:
            raise SchemaError("no schema for the namespace %s" % namespace)
        return self._load()

    def body(self, answer):
        """The element in env:Body of an answer (bytes or str)."""
        if isinstance(answer, str):
            answer = answer.encode()
        root = etree.fromstring(answer, etree.XMLParser(no_network=True, resolve_entities=False))
        if root.tag != "{%s}Envelope" % NS_ENV:
            raise SchemaError("the answer is no SOAP 1.2 envelope: %s" % root.tag)
        body = root.find("{%s}Body" % NS_ENV)
        children = [c for c in body] if body is not None else []
        if len(children) != 1:
            raise SchemaError("env:Body holds %d elements" % len(children))
        return children[0]

    def check(self, answer):
        """Validates the answer's body element against its service's schema, or a fault's shape
        against SOAP 1.2; returns the element (lxml)."""
        element = self.body(answer)
        if element.tag == "{%s}Fault" % NS_ENV:
            check_fault(element)
            return element
        schema = self.schema(etree.QName(element).namespace)
        errors = list(schema.iter_errors(etree.tostring(element).decode()))
        if errors:
            raise SchemaError("%s does not validate: %s\n%s" % (
                etree.QName(element).localname, errors[0],
                etree.tostring(element).decode()[:2000]))
        return element

    def errors(self, message):
        """What the schemas (or the fault's shape) find wrong with a message; [] when it
        validates."""
        try:
            self.check(message)
        except (SchemaError, etree.XMLSyntaxError) as e:
            return [str(e)]
        return []


def check_fault(fault):
    """A SOAP 1.2 fault: Code/Value (with Subcodes of QNames), Reason/Text with xml:lang."""
    def qname_ok(el):
        text = (el.text or "").strip()
        prefix, _, local = text.rpartition(":")
        return local != "" and (prefix == "" or prefix in el.nsmap)

    code = fault.find("{%s}Code" % NS_ENV)
    if code is None or code.find("{%s}Value" % NS_ENV) is None:
        raise SchemaError("fault without Code/Value")
    value = code.find("{%s}Value" % NS_ENV).text.strip()
    if value.split(":")[-1] not in ("Sender", "Receiver", "VersionMismatch", "MustUnderstand",
                                    "DataEncodingUnknown"):
        raise SchemaError("fault code %s" % value)
    level = code
    while level is not None:
        v = level.find("{%s}Value" % NS_ENV)
        if v is None or not qname_ok(v):
            raise SchemaError("fault (sub)code without a QName value")
        level = level.find("{%s}Subcode" % NS_ENV)
    reason = fault.find("{%s}Reason" % NS_ENV)
    texts = reason.findall("{%s}Text" % NS_ENV) if reason is not None else []
    if not texts or any(t.get("{%s}lang" % NS_XML) is None for t in texts):
        raise SchemaError("fault without Reason/Text xml:lang")


def fault_codes(element):
    """The fault's code and subcodes, local names: ["Receiver", "ActionNotSupported"]."""
    out = []
    level = element.find("{%s}Code" % NS_ENV)
    while level is not None:
        out.append(level.find("{%s}Value" % NS_ENV).text.strip().split(":")[-1])
        level = level.find("{%s}Subcode" % NS_ENV)
    return out


def fault_reason(element):
    return element.find("{%s}Reason/{%s}Text" % (NS_ENV, NS_ENV)).text or ""


if __name__ == "__main__":
    schemas = Schemas()
    bad = 0
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            errs = schemas.errors(f.read())
        if errs:
            bad += 1
            print("INVALID", name, errs[0][:500])
    print("%d of %d valid" % (len(sys.argv) - 1 - bad, len(sys.argv) - 1))
    sys.exit(1 if bad else 0)
