"""Opens N TLS keep-alive connections to a server, makes one small request on each, then holds
them idle while the caller measures the server's memory. Prints "ready" when all are open and
exits when its standard input closes.

    python3 https_idle_conns.py PORT N [SERVER_NAME]
"""
import asyncio
import ssl
import sys


async def one(port, name, ctx, sem, conns):
    async with sem:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx,
                                                       server_hostname=name)
        writer.write(b"GET /fixed HTTP/1.1\r\nHost: " + name.encode() + b"\r\n\r\n")
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
        conns.append((reader, writer))


async def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    name = sys.argv[3] if len(sys.argv) > 3 else "a.test"
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    sem = asyncio.Semaphore(200)
    conns = []
    results = await asyncio.gather(*(one(port, name, ctx, sem, conns) for _ in range(n)),
                                   return_exceptions=True)
    failed = [r for r in results if isinstance(r, Exception)]
    print("ready %d open, %d failed" % (len(conns), len(failed)), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    for _, w in conns:
        w.close()


asyncio.run(main())
