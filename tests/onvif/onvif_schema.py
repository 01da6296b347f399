"""The gateway's answers checked against the official ONVIF schemas (tests/onvif/wsdl, with
stand-ins of our own for the external documents that onvif.xsd imports by URL), with
python3-xmlschema. A service's schema is the one embedded in its WSDL. ONVIF's types end in
open wildcards after optional elements, which XSD 1.0's unique particle rule refuses and XSD
1.1 allows, so the schemas are read as XSD 1.1 (as ONVIF's own tools do).

    schemas = Schemas()
    schemas.check(answer_bytes)   # raises SchemaError unless the body validates"""

import atexit
import os
import shutil
import tempfile

import xmlschema
from lxml import etree

HERE = os.path.dirname(os.path.abspath(__file__))
WSDL_DIR = os.path.join(HERE, "wsdl")

NS_ENV = "http://www.w3.org/2003/05/soap-envelope"
NS_XS = "http://www.w3.org/2001/XMLSchema"
NS_WSDL = "http://schemas.xmlsoap.org/wsdl/"
NS_XML = "http://www.w3.org/XML/1998/namespace"

# Service namespace: its WSDL, relative to WSDL_DIR.
SERVICES = {
    "http://www.onvif.org/ver10/device/wsdl": "ver10/device/wsdl/devicemgmt.wsdl",
    "http://www.onvif.org/ver10/media/wsdl": "ver10/media/wsdl/media.wsdl",
    "http://www.onvif.org/ver20/media/wsdl": "ver20/media/wsdl/media.wsdl",
    "http://www.onvif.org/ver20/ptz/wsdl": "ver20/ptz/wsdl/ptz.wsdl",
}

# What onvif.xsd imports by URL: the stand-ins in wsdl/external.
EXTERNAL = {
    "https://www.w3.org/2005/05/xmlmime": "xmlmime.xsd",
    "https://www.w3.org/2003/05/soap-envelope": "soap-envelope.xsd",
    "http://docs.oasis-open.org/wsn/b-2.xsd": "wsn-b-2.xsd",
    "https://www.w3.org/2004/08/xop/include": "xop-include.xsd",
}


class SchemaError(AssertionError):
    pass


def local_wsdl_dir():
    """A temporary copy of WSDL_DIR whose onvif.xsd imports the stand-ins instead of the URLs
    (python3-xmlschema of Debian 12 has no URL mapping; the files in the repository stay as
    ONVIF published them). Removed at exit."""
    work = tempfile.mkdtemp(prefix="onvif-wsdl-")
    atexit.register(shutil.rmtree, work, True)
    copy = os.path.join(work, "wsdl")
    shutil.copytree(WSDL_DIR, copy, copy_function=shutil.copyfile)
    path = os.path.join(copy, "ver10", "schema", "onvif.xsd")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for url, name in EXTERNAL.items():
        located = 'schemaLocation="%s"' % url
        if located not in text:
            raise SchemaError("onvif.xsd no longer imports %s" % url)
        text = text.replace(located, 'schemaLocation="../../external/%s"' % name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return copy


class Schemas:
    def __init__(self):
        self._dir = None
        self._schemas = {}

    def schema(self, namespace):
        if namespace not in self._schemas:
            if namespace not in SERVICES:
                raise SchemaError("no schema for the namespace %s" % namespace)
            if self._dir is None:
                self._dir = local_wsdl_dir()
            path = os.path.join(self._dir, SERVICES[namespace])
            wsdl = etree.parse(path, etree.XMLParser(no_network=True, resolve_entities=False))
            embedded = [s for s in wsdl.getroot().iter("{%s}schema" % NS_XS)
                        if s.get("targetNamespace") == namespace]
            if len(embedded) != 1:
                raise SchemaError("%s: no embedded schema of %s" % (path, namespace))
            # lxml keeps the WSDL's namespace declarations that the schema's QNames use; the
            # base URL is the WSDL's folder, where its relative imports point.
            self._schemas[namespace] = xmlschema.XMLSchema11(
                etree.tostring(embedded[0]).decode(), base_url=os.path.dirname(path), allow="local")
        return self._schemas[namespace]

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
