-- SPDX-License-Identifier: GPL-3.0-or-later
-- Wireshark dissector for the Kelvo device protocol: a password datagram,
-- then 130-byte blocks (SOH, the block number's low byte, 128 data bytes
-- filled with 0x1A after the file's end), each answered by one reply byte
-- from the device's port, then a one-byte end datagram (EOT).
--
-- Each conversation (the loader's address and port, and the device's) is
-- followed to flag what a healthy run never does: a block sent before the
-- previous block's reply, a reply with no block waiting for it, a reply
-- other than ACK, a block number out of order, a silence longer than the
-- reply time after a block, and a password wait shorter than the device
-- needs. The silence after a block is only known once the capture has been
-- read whole: tshark needs -2 for it, Wireshark's packet list has it.
--
-- Registered on UDP port 9933; "Decode As" puts it on another port.

local DevicePort = 9933
local BlockDatagramSize = 130
local BlockDataSize = 128
local PasswordLimit = 64
local SOH, EOT, ACK, SUB = 0x01, 0x04, 0x06, 0x1A
local ReplyTimeout = 5.0   -- seconds a block's reply may take
local PasswordWait = 7.0   -- seconds from the password to block 1

local kelvo = Proto("kelvo", "Kelvo device protocol")

local KindNames = {
    [1] = "Password", [2] = "Block", [3] = "End", [4] = "Reply", [5] = "Unknown",
}
local fields = {
    kind = ProtoField.uint8("kelvo.kind", "Datagram", base.DEC, KindNames),
    password = ProtoField.bytes("kelvo.password", "Password"),
    password_len = ProtoField.uint32("kelvo.password.length", "Password length", base.DEC),
    block = ProtoField.uint8("kelvo.block", "Block number", base.DEC),
    block_index = ProtoField.uint32("kelvo.block.index", "Block of the run", base.DEC),
    data = ProtoField.bytes("kelvo.data", "Data"),
    fill = ProtoField.uint32("kelvo.fill", "0x1A fill bytes", base.DEC),
    reply = ProtoField.uint8("kelvo.reply", "Reply", base.HEX,
                             { [ACK] = "ACK", [0x15] = "NAK" }),
    reply_to = ProtoField.framenum("kelvo.reply_to", "Reply to", base.NONE, frametype.REQUEST),
    replied_in = ProtoField.framenum("kelvo.replied_in", "Replied in", base.NONE, frametype.RESPONSE),
}
kelvo.fields = fields

local experts = {
    early = ProtoExpert.new("kelvo.early_block", "Block sent before the previous block's reply",
                            expert.group.SEQUENCE, expert.severity.ERROR),
    stray = ProtoExpert.new("kelvo.stray_reply", "Reply with no block waiting for it (stray or duplicate)",
                            expert.group.SEQUENCE, expert.severity.WARN),
    nak = ProtoExpert.new("kelvo.not_ack", "Reply other than ACK (0x06): the device refused the block",
                          expert.group.RESPONSE_CODE, expert.severity.ERROR),
    order = ProtoExpert.new("kelvo.block_order", "Block number out of order",
                            expert.group.SEQUENCE, expert.severity.ERROR),
    silence = ProtoExpert.new("kelvo.silence", "No reply within 5 s of this block",
                              expert.group.RESPONSE_CODE, expert.severity.ERROR),
    short_wait = ProtoExpert.new("kelvo.short_wait", "Password wait shorter than 7 s",
                                 expert.group.SEQUENCE, expert.severity.WARN),
    length = ProtoExpert.new("kelvo.length", "Datagram of no known kind",
                             expert.group.MALFORMED, expert.severity.WARN),
}
kelvo.experts = { experts.early, experts.stray, experts.nak, experts.order,
                  experts.silence, experts.short_wait, experts.length }

-- What the first reading of the capture learned, by frame number, and the
-- state of each conversation while it is read.
local frames = {}
local conversations = {}

function kelvo.init()
    frames = {}
    conversations = {}
end

local function DeviceSide(pinfo)
    local port = DevicePort
    if pinfo.match_uint ~= nil and pinfo.match_uint ~= 0 then
        port = pinfo.match_uint
    end
    if pinfo.dst_port == port and pinfo.src_port ~= port then
        return "to"
    elseif pinfo.src_port == port then
        return "from"
    end
    return "to"
end

local function ConversationKey(pinfo, direction)
    if direction == "to" then
        return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    end
    return tostring(pinfo.dst) .. ":" .. pinfo.dst_port .. ">" .. tostring(pinfo.src) .. ":" .. pinfo.src_port
end

-- The first reading of one frame: its kind and what it says about its
-- conversation.
local function Analyse(pinfo, tvb, direction)
    local key = ConversationKey(pinfo, direction)
    local conv = conversations[key]
    if conv == nil then
        -- pending: the blocks sent and not answered yet, oldest first (a
        -- device answers its blocks in their order).
        conv = { password = nil, blocks = 0, pending = {} }
        conversations[key] = conv
    end
    local now = pinfo.abs_ts
    local len = tvb:len()
    local info = { notes = {} }
    if direction == "to" then
        local first = len > 0 and tvb(0, 1):uint() or nil
        local started = conv.password ~= nil or conv.blocks > 0
        if len == BlockDatagramSize and first == SOH then
            info.kind = 2
            local number = tvb(1, 1):uint()
            if not started then
                -- A capture begun in the middle of a run: its first block
                -- sets the count.
                conv.blocks = (number + 255) % 256
            end
            conv.blocks = conv.blocks + 1
            info.index = conv.blocks
            local expected = conv.blocks % 256
            if number ~= expected then
                table.insert(info.notes, { experts.order,
                    string.format("Block number %d where %d was due", number, expected) })
            end
            if #conv.pending > 0 then
                table.insert(info.notes, { experts.early,
                    string.format("Block sent while frame %d still waits for its reply", conv.pending[#conv.pending].frame) })
            end
            if conv.blocks == 1 and conv.password ~= nil and now - conv.password.time < PasswordWait then
                table.insert(info.notes, { experts.short_wait,
                    string.format("Block 1 %.3f s after the password", now - conv.password.time) })
            end
            table.insert(conv.pending, { frame = pinfo.number, time = now })
            frames[pinfo.number] = info
        elseif len == 1 and first == EOT and started then
            info.kind = 3
            if #conv.pending > 0 then
                table.insert(info.notes, { experts.early,
                    string.format("End sent while frame %d still waits for its reply", conv.pending[#conv.pending].frame) })
            end
        elseif not started and len <= PasswordLimit then
            info.kind = 1
            conv.password = { frame = pinfo.number, time = now }
        else
            info.kind = 5
            table.insert(info.notes, { experts.length, "Not a password, block or end datagram" })
        end
    else
        if len == 1 then
            info.kind = 4
            local byte = tvb(0, 1):uint()
            local waiting = table.remove(conv.pending, 1)
            if waiting == nil then
                table.insert(info.notes, { experts.stray, "No block of this conversation waits for a reply" })
            else
                info.reply_to = waiting.frame
                local block = frames[waiting.frame]
                if block ~= nil then
                    block.replied_in = pinfo.number
                    block.reply_after = now - waiting.time
                end
            end
            if byte ~= ACK then
                table.insert(info.notes, { experts.nak, string.format("Reply 0x%02X, not ACK", byte) })
            end
        else
            info.kind = 5
            table.insert(info.notes, { experts.length,
                string.format("A reply of %d bytes: a device answers with one", len) })
        end
    end
    frames[pinfo.number] = info
    return info
end

-- Present when the datagram is the copy an ICMP error quotes (a refused
-- port answers each datagram with one): named, never followed.
local icmp_type = Field.new("icmp.type")

function kelvo.dissector(tvb, pinfo, tree)
    if icmp_type() ~= nil then
        pinfo.cols.protocol = "KELVO"
        tree:add(kelvo, tvb(), "Kelvo device protocol (quoted by an ICMP error)")
        return tvb:len()
    end
    local direction = DeviceSide(pinfo)
    local info = frames[pinfo.number]
    if info == nil or not pinfo.visited then
        info = Analyse(pinfo, tvb, direction)
    end
    pinfo.cols.protocol = "KELVO"
    local len = tvb:len()
    local subtree = tree:add(kelvo, tvb(), "Kelvo device protocol")
    subtree:add(fields.kind, info.kind):set_generated()
    local text
    if info.kind == 1 then
        -- The password: its length, never its bytes in the Info column.
        subtree:add(fields.password_len, len):set_generated()
        if len > 0 then
            subtree:add(fields.password, tvb())
        end
        text = string.format("Password, %d bytes", len)
    elseif info.kind == 2 then
        local number = tvb(1, 1):uint()
        subtree:add(fields.block, tvb(1, 1))
        subtree:add(fields.block_index, info.index):set_generated()
        local data = tvb(2, BlockDataSize)
        subtree:add(fields.data, data)
        local fill = 0
        for i = BlockDataSize - 1, 0, -1 do
            if data(i, 1):uint() ~= SUB then
                break
            end
            fill = fill + 1
        end
        subtree:add(fields.fill, fill):set_generated()
        text = string.format("Block %d (number byte %d)", info.index, number)
        if fill > 0 then
            text = text .. string.format(", %d bytes of 0x1A fill", fill)
        end
        if info.replied_in ~= nil then
            subtree:add(fields.replied_in, info.replied_in):set_generated()
        end
    elseif info.kind == 3 then
        text = "End"
    elseif info.kind == 4 then
        local byte = tvb(0, 1):uint()
        subtree:add(fields.reply, tvb(0, 1))
        if info.reply_to ~= nil then
            subtree:add(fields.reply_to, info.reply_to):set_generated()
        end
        if byte == ACK then
            text = "Reply ACK"
        else
            text = string.format("Reply 0x%02X (not ACK)", byte)
        end
    else
        text = string.format("Unknown, %d bytes", len)
    end
    pinfo.cols.info = text
    for _, note in ipairs(info.notes) do
        subtree:add_proto_expert_info(note[1], note[2])
    end
    -- Known only once the capture has been read whole: a block whose reply
    -- came late, or never.
    if info.kind == 2 and pinfo.visited then
        if info.replied_in == nil then
            subtree:add_proto_expert_info(experts.silence, "No reply to this block in the capture")
        elseif info.reply_after > ReplyTimeout then
            subtree:add_proto_expert_info(experts.silence,
                string.format("The reply came %.3f s after the block", info.reply_after))
        end
    end
    return len
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(DevicePort, kelvo)
udp_port:add_for_decode_as(kelvo)
